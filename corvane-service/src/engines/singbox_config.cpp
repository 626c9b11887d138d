/*
 * Decides whether a sing-box configuration may be run, and answers with nothing on success or with
 * the text of the first refusal. The text is parsed once, and each later check reads the same tree
 * without changing it. Sections with a narrow shape (the top level, `log`, each inbound) are held
 * to lists of permitted keys, and outbounds to a list of permitted types. `route` and `dns` get
 * checks of their own, and a last search of the whole tree refuses keys that are unwelcome at any
 * depth. A new sing-box option may therefore need an entry in a table here before it is accepted.
 */
#include "engines/singbox_config.hpp"

#include "engines/config_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>

namespace corvane_service::engines::singbox_config {

namespace {

using namespace std::string_view_literals;

// A section not named here is refused whole, so `experimental`, for one, never reaches the engine.
constexpr std::array kTopLevelKeys = {"log"sv, "dns"sv, "inbounds"sv, "outbounds"sv, "route"sv};
// `output` is left out on purpose: it would have sing-box write its log to a file of the
// configuration's choosing.
constexpr std::array kLogKeys = {"disabled"sv, "level"sv, "timestamp"sv};
// Compared with the lower-cased type, so every entry has to be written in lower case.
constexpr std::array kOutboundTypes = {"dns"sv,      "tuic"sv,     "http"sv,      "vless"sv,     "vmess"sv,
                                       "socks"sv,    "block"sv,    "trojan"sv,    "direct"sv,    "urltest"sv,
                                       "hysteria"sv, "selector"sv, "hysteria2"sv, "wireguard"sv, "shadowsocks"sv};
// Inbounds that open a port, and so must also name a loopback address. "tun" is accepted apart
// from this list, because it makes an interface instead of listening.
constexpr std::array kListeningInboundTypes = {"http"sv, "mixed"sv, "socks"sv};
constexpr std::array kLoopback = {"127.0.0.1"sv, "::1"sv};
// One list serves every inbound type, so a TUN option such as `mtu` on a "socks" inbound is not
// refused by it. `tls` and `users` are absent, and an inbound with either is refused.
constexpr std::array kInboundKeys = {"type"sv,
                                     "tag"sv,
                                     "listen"sv,
                                     "listen_port"sv,
                                     "address"sv,
                                     "inet4_address"sv,
                                     "inet6_address"sv,
                                     "interface_name"sv,
                                     "mtu"sv,
                                     "auto_route"sv,
                                     "strict_route"sv,
                                     "stack"sv,
                                     "sniff"sv,
                                     "sniff_override_destination"sv,
                                     "sniff_timeout"sv,
                                     "domain_strategy"sv,
                                     "udp_timeout"sv,
                                     "endpoint_independent_nat"sv,
                                     "route_address"sv,
                                     "route_exclude_address"sv,
                                     "inet4_route_address"sv,
                                     "inet6_route_address"sv,
                                     "inet4_route_exclude_address"sv,
                                     "inet6_route_exclude_address"sv,
                                     "udp_fragment"sv,
                                     "tcp_fast_open"sv,
                                     "tcp_multi_path"sv};
// Files and folders sing-box would read or write as root ("path" names one
// wherever it stands, such as the hosts file of a DNS server).
constexpr std::array kDenied = {"certificate_path"sv, "key_path"sv,    "client_certificate_path"sv,
                                "client_key_path"sv,  "config_path"sv, "certificate_directory_path"sv,
                                "data_directory"sv,   "path"sv};
// Socket marks, on an outbound's dial or as the route's default: they steer
// the machine's routing and filtering, which only a privileged process may
// do, and the engine would set them for the user.
constexpr std::array kSocketMarks = {"routing_mark"sv, "default_mark"sv};
// Rule keys that make older engines download their databases into the
// service folder, as `route.geoip` and `route.geosite` do.
constexpr std::array kDatabaseRuleKeys = {"geoip"sv, "geosite"sv, "source_geoip"sv};

// An exact comparison, case included; a caller that wants case ignored lowers the value first.
template <std::size_t N>
[[nodiscard]] bool listed(const std::array<std::string_view, N>& table, std::string_view value) {
    return std::ranges::find(table, value) != table.end();
}

// Accepts only a route that carries its rules within itself. `geoip` and `geosite` are refused by
// mere presence, whatever their value.
[[nodiscard]] std::expected<void, std::string> check_route(const config_check::Tree& route) {
    if (!route.is_object()) return std::unexpected("sing-box route must be a JSON object");
    for (std::string_view refused : {"geoip"sv, "geosite"sv}) {
        if (route.contains(refused))
            return std::unexpected(fmt::format("sing-box route: '{}' is not allowed", refused));
    }
    auto rule_sets = config_check::require_array(route, "rule_set", "sing-box route");
    if (!rule_sets) return std::unexpected(rule_sets.error());
    for (std::size_t j = 0; j < rule_sets->size(); ++j) {
        // A "local" rule set reads a file and a "remote" one downloads it; only "inline" does
        // neither. The type is compared as written, so "Inline" is refused too, unlike the types
        // of inbounds and outbounds.
        auto type = config_check::string_member(*(*rule_sets)[j], "type");
        if (type != "inline") {
            return std::unexpected(fmt::format("sing-box rule_set {} must be inline (got type '{}')", j, type));
        }
    }
    return {};
}

// The rules of `route` or `dns` (logical rules and their inner rules too).
[[nodiscard]] std::expected<void, std::string> check_rules(const config_check::Tree& parent,
                                                           std::string_view parent_name) {
    // Only `dns` can get here as something other than an object, since `check_route` has already
    // refused such a route. Without an object there are no rules to search.
    if (!parent.is_object()) return {};
    auto rules = parent.find("rules");
    if (rules == parent.end()) return {};
    // The search starts at `rules`, not at the parent, and its path starts to match:
    // "sing-box.dns.rules" for the DNS rules.
    if (auto hit = config_check::find_forbidden_key(*rules, kDatabaseRuleKeys,
                                                    fmt::format("sing-box.{}.rules", parent_name))) {
        return std::unexpected(fmt::format("sing-box config: '{}' is not allowed", *hit));
    }
    return {};
}

}  // namespace

std::expected<void, std::string> validate(std::string_view text) {
    auto root = config_check::parse_config(text, "sing-box");
    if (!root) return std::unexpected(root.error());
    if (auto ok = config_check::allow_keys(*root, kTopLevelKeys, "sing-box config"); !ok) return ok;
    // `log`, `route` and `dns` may be left out and are checked only when present, whereas
    // `outbounds` and `inbounds` go through `require_array`.
    if (auto log = root->find("log"); log != root->end()) {
        if (auto ok = config_check::allow_keys(*log, kLogKeys, "sing-box log"); !ok) return ok;
    }

    auto outbounds = config_check::require_array(*root, "outbounds", "sing-box");
    if (!outbounds) return std::unexpected(outbounds.error());
    for (std::size_t i = 0; i < outbounds->size(); ++i) {
        const auto& outbound = *(*outbounds)[i];
        // The lower-cased type decides, so "VLESS" passes as "vless" does; the refusal shows the
        // type as the configuration wrote it.
        if (!listed(kOutboundTypes, config_check::lowered_string_member(outbound, "type"))) {
            return std::unexpected(fmt::format("sing-box config contains forbidden outbound type '{}' at index {}",
                                               config_check::string_member(outbound, "type"), i));
        }
    }

    auto inbounds = config_check::require_array(*root, "inbounds", "sing-box");
    if (!inbounds) return std::unexpected(inbounds.error());
    for (std::size_t i = 0; i < inbounds->size(); ++i) {
        const auto& inbound = *(*inbounds)[i];
        // The keys are checked before the type, so an inbound wrong in both is reported for its
        // key.
        if (auto ok = config_check::allow_keys(inbound, kInboundKeys, fmt::format("sing-box inbound {}", i)); !ok) {
            return ok;
        }
        auto type = config_check::lowered_string_member(inbound, "type");
        if (type != "tun") {
            if (!listed(kListeningInboundTypes, type)) {
                return std::unexpected(
                    fmt::format("sing-box config contains forbidden inbound type '{}' at index {}", type, i));
            }
            auto listen = inbound.find("listen");
            if (listen == inbound.end() || !listen->is_string() || !listed(kLoopback, listen->get<std::string>())) {
                return std::unexpected(fmt::format("sing-box inbound {} must listen on loopback", i));
            }
        }
        // A port only root may bind is none the engine binds for the user.
        if (auto port = inbound.find("listen_port"); port != inbound.end() && !config_check::is_user_port(*port)) {
            // Applies to "tun" inbounds as well, since it stands outside the branch for listening
            // types. An inbound without `listen_port` passes.
            return std::unexpected(fmt::format("sing-box inbound {}: listen_port '{}' is not allowed", i,
                                               config_check::shown_value(*port)));
        }
    }

    if (auto route = root->find("route"); route != root->end()) {
        // Runs before `check_rules`, which lets a value that is not an object through.
        if (auto ok = check_route(*route); !ok) return ok;
        if (auto ok = check_rules(*route, "route"); !ok) return ok;
    }
    if (auto dns = root->find("dns"); dns != root->end()) {
        if (auto ok = check_rules(*dns, "dns"); !ok) return ok;
    }

    using Keys = std::span<const std::string_view>;
    // Spans let tables of different lengths share one loop. Socket marks are searched first, so a
    // configuration with both `routing_mark` and `key_path` is refused for the mark. The search
    // starts at the root because outbounds and `dns` have no list of permitted keys, and this is
    // what covers their nested objects.
    for (Keys denied : {Keys(kSocketMarks), Keys(kDenied)}) {
        if (auto hit = config_check::find_forbidden_key(*root, denied, "sing-box")) {
            return std::unexpected(fmt::format("sing-box config: '{}' is not allowed", *hit));
        }
    }
    return {};
}

}  // namespace corvane_service::engines::singbox_config
