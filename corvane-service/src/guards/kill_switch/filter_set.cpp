// The kill switch's filter set as an ordered list of named rules. Each set
// (tunnel, transition, bridge) is this list with the rules whose condition
// holds for its inputs.

#include "guards/kill_switch/filter_set.hpp"

#include "common_names.hpp"

#include "common/log.hpp"
#include "guards/filter_keys.hpp"

#include <array>
#include <unordered_set>

namespace corvane_service::guards::kill_switch {

namespace pw = platform::wfp;

namespace {

constexpr std::string_view kTarget = "corvane_service::kill_switch";
constexpr std::string_view kSublayerName = "Corvane Kill Switch";
constexpr std::string_view kSublayerDescription = "Blocks non-VPN traffic when kill switch is active";

struct Inputs {
    std::optional<net::Ipv4> server;
    std::optional<uint64_t> tunnel_luid;
    const std::vector<net::Ipv4>& bypass;
    const std::vector<std::filesystem::path>& apps;
};

using Result = KillSwitch::Result;

struct Rule {
    std::string_view name;
    bool (*present)(const Inputs&);
    Result (*add)(KillSwitch&, pw::Engine&, const Inputs&);
    // A failing rule that only warns and lets the set go on.
    bool optional = false;
};

bool always(const Inputs&) { return true; }
bool with_tunnel(const Inputs& in) { return in.tunnel_luid.has_value(); }
bool without_tunnel(const Inputs& in) { return !in.tunnel_luid.has_value(); }
bool with_server(const Inputs& in) { return in.server.has_value(); }
bool with_bypass(const Inputs& in) { return !in.bypass.empty(); }
bool with_app(const Inputs& in) { return !in.apps.empty(); }

template <uint8_t A, uint8_t B, uint8_t C, uint8_t D, uint8_t M0, uint8_t M1, uint8_t M2, uint8_t M3>
[[nodiscard]] Result range(KillSwitch& k, pw::Engine& e, std::string_view name) {
    return k.add_address_permit(e, name, {A, B, C, D}, {M0, M1, M2, M3});
}

constexpr net::Ipv4 kHostMask{255, 255, 255, 255};

const std::array kRules{
    Rule{"Permit VPN Tunnel Out", with_tunnel,
         [](KillSwitch& k, pw::Engine& e, const Inputs& in) {
             return k.add_interface_permit(e, "Permit VPN Tunnel Out", *in.tunnel_luid, pw::layers::connect_v4);
         }},
    Rule{"Permit VPN Tunnel In", with_tunnel,
         [](KillSwitch& k, pw::Engine& e, const Inputs& in) {
             return k.add_interface_permit(e, "Permit VPN Tunnel In", *in.tunnel_luid, pw::layers::accept_v4);
         }},
    Rule{"Permit Loopback", always,
         [](KillSwitch& k, pw::Engine& e, const Inputs&) {
             return range<127, 0, 0, 0, 255, 0, 0, 0>(k, e, "Permit Loopback");
         }},
    Rule{"Permit VPN Server", with_server,
         [](KillSwitch& k, pw::Engine& e, const Inputs& in) {
             return k.add_address_permit(e, "Permit VPN Server", *in.server, kHostMask);
         }},
    Rule{"Permit DHCP 67", always,
         [](KillSwitch& k, pw::Engine& e, const Inputs&) { return k.add_dhcp_permit(e, 67); }},
    Rule{"Permit DHCP 68", always,
         [](KillSwitch& k, pw::Engine& e, const Inputs&) { return k.add_dhcp_permit(e, 68); }},
    Rule{"Permit DNS 1.1.1.1 (transition)", without_tunnel,
         [](KillSwitch& k, pw::Engine& e, const Inputs&) {
             return k.add_dns_permit(e, "Permit DNS 1.1.1.1 (transition)", {1, 1, 1, 1});
         }},
    Rule{"Permit DNS 8.8.8.8 (transition)", without_tunnel,
         [](KillSwitch& k, pw::Engine& e, const Inputs&) {
             return k.add_dns_permit(e, "Permit DNS 8.8.8.8 (transition)", {8, 8, 8, 8});
         }},
    Rule{"Permit Bypass", with_bypass,
         [](KillSwitch& k, pw::Engine& e, const Inputs& in) -> Result {
             // An address given again would add the same two filters again.
             std::unordered_set<uint32_t> seen;
             seen.reserve(in.bypass.size());
             for (const auto& address : in.bypass) {
                 if (!seen.insert(wfp::host_order(address)).second) continue;
                 auto r = k.add_address_permit(e, "Permit Bypass " + net::ipv4_text(address), address, kHostMask);
                 if (!r) return r;
             }
             return {};
         }},
    Rule{"Permit LAN 10.x", always,
         [](KillSwitch& k, pw::Engine& e, const Inputs&) {
             return range<10, 0, 0, 0, 255, 0, 0, 0>(k, e, "Permit LAN 10.x");
         }},
    Rule{"Permit LAN 172.16.x", always,
         [](KillSwitch& k, pw::Engine& e, const Inputs&) {
             return range<172, 16, 0, 0, 255, 240, 0, 0>(k, e, "Permit LAN 172.16.x");
         }},
    Rule{"Permit LAN 192.168.x", always,
         [](KillSwitch& k, pw::Engine& e, const Inputs&) {
             return range<192, 168, 0, 0, 255, 255, 0, 0>(k, e, "Permit LAN 192.168.x");
         }},
    Rule{"Permit Link-Local", always,
         [](KillSwitch& k, pw::Engine& e, const Inputs&) {
             return range<169, 254, 0, 0, 255, 255, 0, 0>(k, e, "Permit Link-Local");
         }},
    Rule{"Permit IPv6 Loopback", always,
         [](KillSwitch& k, pw::Engine& e, const Inputs&) { return k.add_ipv6_loopback_permit(e); }},
    // Only the first program is let out: the set has one split-tunnel engine.
    Rule{"Permit App", with_app,
         [](KillSwitch& k, pw::Engine& e, const Inputs& in) { return k.add_app_permit(e, in.apps.front()); }, true},
    Rule{"Block All IPv4 Out", always,
         [](KillSwitch& k, pw::Engine& e, const Inputs&) {
             return k.add_block(e, "Block All IPv4 Out", pw::layers::connect_v4);
         }},
    Rule{"Block All IPv4 In", always,
         [](KillSwitch& k, pw::Engine& e, const Inputs&) {
             return k.add_block(e, "Block All IPv4 In", pw::layers::accept_v4);
         }},
    Rule{"Block All IPv6 Out", always,
         [](KillSwitch& k, pw::Engine& e, const Inputs&) {
             return k.add_block(e, "Block All IPv6 Out", pw::layers::connect_v6);
         }},
    Rule{"Block All IPv6 In", always,
         [](KillSwitch& k, pw::Engine& e, const Inputs&) {
             return k.add_block(e, "Block All IPv6 In", pw::layers::accept_v6);
         }},
};

}  // namespace

KillSwitch::Result add_filters(KillSwitch& set, pw::Engine& engine, std::optional<net::Ipv4> server,
                               std::optional<uint64_t> tunnel_luid, const std::vector<net::Ipv4>& bypass,
                               const std::vector<std::filesystem::path>& apps) {
    pw::SubLayer sublayer;
    sublayer.key = set.sublayer_key();
    sublayer.name = std::string(kSublayerName);
    sublayer.description = std::string(kSublayerDescription);
    sublayer.weight = wfp::kKillSwitchSublayerWeight;
    if (auto added = add_sublayer(engine, sublayer, kSessionTexts); !added) return added;

    const Inputs in{server, tunnel_luid, bypass, apps};
    for (const auto& rule : kRules) {
        if (!rule.present(in)) continue;
        auto r = rule.add(set, engine, in);
        if (r) continue;
        if (!rule.optional) return r;
        logging::warn(kTarget, "Kill switch: split-tunnel app permit skipped: {}", r.error());
    }
    return {};
}

}  // namespace corvane_service::guards::kill_switch
