#include "vpn/singbox.hpp"

#include "common/net.hpp"
#include "vpn/local_socks.hpp"

#include <charconv>
#include <variant>

namespace corvane_core::vpn {
namespace {

using nlohmann::json;

constexpr int kTunMtu = 1280;
constexpr std::string_view kDnsServer = "1.1.1.1";

[[nodiscard]] json split_tunnel_rule(const SplitTunnelConfig& config) {
    json rule = {{"process_path_regex", split_tunnel_path_regexes(config)}, {"outbound", "direct"}};
    // include: whatever matches none of the patterns bypasses the tunnel.
    if (config.mode == SplitTunnelMode::include) rule["invert"] = true;
    return rule;
}

// The value at a fixed path of member names and array indices (as a JSON
// pointer would find it), or null when any step is missing.
const json* find_at(const json& root, std::initializer_list<std::variant<std::string_view, size_t>> path) {
    const json* at = &root;
    for (const auto& step : path) {
        if (const auto* key = std::get_if<std::string_view>(&step)) {
            if (!at->is_object()) return nullptr;
            auto found = at->find(*key);
            if (found == at->end()) return nullptr;
            at = &*found;
        } else {
            const size_t index = std::get<size_t>(step);
            if (!at->is_array() || index >= at->size()) return nullptr;
            at = &(*at)[index];
        }
    }
    return at;
}

// "{address}/32" or "{address}/128" for a bare address, in its usual text.
[[nodiscard]] std::optional<std::string> host_prefix(std::string_view address) {
    if (auto v4 = corvane_common::net::parse_ipv4_text(address)) return corvane_common::net::ipv4_text(*v4) + "/32";
    if (auto v6 = corvane_common::net::parse_ipv6_text(address)) return corvane_common::net::ipv6_text(*v6) + "/128";
    return std::nullopt;
}

}  // namespace

json build_singbox_tun_config(const std::optional<SplitTunnelConfig>& split_tunnel) {
    json rules = json::array();
    rules.push_back({{"protocol", "dns"}, {"action", "hijack-dns"}});
    if (split_tunnel && split_tunnel->is_active()) rules.push_back(split_tunnel_rule(*split_tunnel));
    rules.push_back({{"ip_is_private", true}, {"outbound", "direct"}});
    rules.push_back({{"network", "udp"}, {"port", 443}, {"action", "reject"}});

    return {
        {"log", {{"level", "warn"}}},
        {"dns",
         {
             {"servers", json::array({
                             {{"type", "udp"}, {"tag", "dns-remote"}, {"server", kDnsServer}},
                             {{"type", "udp"}, {"tag", "dns-direct"}, {"server", kDnsServer}, {"detour", "direct"}},
                             {{"type", "fakeip"},
                              {"tag", "dns-fakeip"},
                              {"inet4_range", "198.18.0.0/15"},
                              {"inet6_range", "fc00::/18"}},
                         })},
             {"rules", json::array({{{"query_type", {"A", "AAAA"}}, {"server", "dns-fakeip"}}})},
             {"independent_cache", true},
         }},
        {"inbounds", json::array({{
                         {"type", "tun"},
                         {"tag", "tun-in"},
                         {"interface_name", kTunInterfaceName},
                         {"address", {"172.19.0.1/30", "fdfe:dcba:9876::1/126"}},
                         {"auto_route", true},
                         {"strict_route", true},
                         {"stack", "gvisor"},
                         {"mtu", kTunMtu},
                         {"sniff", true},
                         {"sniff_override_destination", false},
                     }})},
        {"outbounds", json::array({
                          {{"type", "socks"},
                           {"tag", "proxy"},
                           {"server", "127.0.0.1"},
                           {"server_port", kDefaultSocksPort},
                           {"version", "5"},
                           {"udp_over_tcp", false}},
                          {{"type", "direct"}, {"tag", "direct"}, {"domain_resolver", "dns-direct"}},
                      })},
        {"route",
         {{"auto_detect_interface", true}, {"default_domain_resolver", "dns-remote"}, {"rules", std::move(rules)}}},
    };
}

void pin_server_route(const json& xray, json& singbox) {
    const json* settings = find_at(xray, {std::string_view("outbounds"), size_t{0}, std::string_view("settings")});
    if (settings == nullptr) return;
    const json* server = find_at(*settings, {std::string_view("vnext"), size_t{0}});
    if (server == nullptr) server = find_at(*settings, {std::string_view("servers"), size_t{0}});
    if (server == nullptr || !server->is_object()) return;
    auto address = server->find("address");
    if (address == server->end() || !address->is_string()) return;
    auto prefix = host_prefix(address->get_ref<const std::string&>());
    if (!prefix) return;
    if (!singbox.is_object()) return;
    auto route = singbox.find("route");
    if (route == singbox.end() || !route->is_object()) return;
    auto rules = route->find("rules");
    if (rules == route->end() || !rules->is_array()) return;
    json rule = {{"ip_cidr", json::array({*prefix})}, {"outbound", "direct"}};
    // The DNS rule stays first.
    rules->insert(rules->empty() ? rules->begin() : rules->begin() + 1, std::move(rule));
}

}  // namespace corvane_core::vpn
