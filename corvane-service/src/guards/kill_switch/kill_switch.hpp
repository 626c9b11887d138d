#pragma once
// The kill switch: filtering-platform filters that block every flow outside
// the tunnel, in a dynamic session that the service holds (so they die with
// the process), plus a "bridge" in a plain session that keeps the block
// while the service is stopped.
//
// What each set lets through (the tests check these with flows):
// - tunnel set (a tunnel is up): the tunnel interface both ways, the VPN
//   server (any protocol and port), loopback, DHCP out (UDP 67 and 68),
//   10/8, 172.16/12, 192.168/16, 169.254/16, the split-tunnel engine when
//   asked for, IPv6 loopback. Everything else, IPv4 and IPv6, is blocked.
// - transition set (no tunnel yet, or it was lost): the same without the
//   tunnel interface and the engine, plus UDP 53 out to 1.1.1.1 and
//   8.8.8.8 and the request's bypass addresses; the server only when its
//   address is known.
// - bridge set (service stopped): the transition set under fixed keys.
//
// Hazard: the dynamic session dies with the process; the bridge is what
// keeps the block across a stop, and the next start removes it only after
// the re-armed dynamic set is in force.

#include "common_names.hpp"
#include "common/ipc/messages.hpp"
#include "common/net.hpp"
#include "platform/wfp.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_service::tunnel {
class VpnHandler;
}

namespace corvane_service::guards::kill_switch {


// What the application asked for; kept in the tunnel state.
struct KillSwitchRequest {
    std::vector<net::Ipv4> bypass_ips;
    std::string tunnel_interface;  // may be empty
    bool allow_split_tunnel = false;
    bool operator==(const KillSwitchRequest&) const = default;
};

// The two clocks the saved state is computed from.
struct StateClock {
    std::chrono::system_clock::time_point wall;
    std::chrono::nanoseconds since_boot;
    static StateClock now();
};

// `kill_switch.json`: the request and the endpoint, with the moment the
// machine booted, so that only a start in the same boot re-arms it.
struct SavedKillSwitch {
    std::vector<net::Ipv4> bypass_ips;
    bool allow_split_tunnel = false;
    std::string tunnel_interface;
    std::optional<net::Ipv4> endpoint_ip;
    std::optional<uint16_t> endpoint_port;
    int64_t boot_unix = 0;

    // Whole seconds since 1970 minus whole seconds since boot; none before 1970.
    static std::optional<int64_t> boot_unix_at(const StateClock& clock);
    // Compact JSON, members in the file's order; fails on text that is not UTF-8.
    std::expected<std::string, std::string> encode() const;
    // Same boot: the boot moments differ by at most 120 s (a clock before
    // 1970 means another boot).
    bool is_from_this_boot(const StateClock& clock) const;
    bool operator==(const SavedKillSwitch&) const = default;
};

class KillSwitch {
public:
    using Engine = platform::wfp::Engine;
    using Result = std::expected<void, std::string>;

    KillSwitch();
    KillSwitch(KillSwitch&&) noexcept;
    KillSwitch& operator=(KillSwitch&&) noexcept;
    ~KillSwitch();  // closes the session as drop() does

    // Open session = kill switch active (`kill_switch_active`).
    bool is_active() const;

    // Tunnel set for the tunnel that is up.
    static Result request(tunnel::VpnHandler& handler);
    // The step after every connect attempt; hands the answer back unchanged.
    static ipc::ServiceResponse cover_new_tunnel(tunnel::VpnHandler& handler, ipc::ServiceResponse answer);
    // Transition set from the stored request; failures are only logged.
    static void transition_policy(tunnel::VpnHandler& handler);
    // Writes or deletes `kill_switch.json`; failures are only logged.
    static void save_state(tunnel::VpnHandler& handler);
    static void save_state(tunnel::VpnHandler& handler, const StateClock& clock);
    // Only arms (the caller logs a failure and tears the tunnel down).
    static Result arm_bridge(std::optional<std::pair<net::Ipv4, uint16_t>> endpoint,
                             const std::vector<net::Ipv4>& bypass_ips);
    // True when something was removed.
    static std::expected<bool, std::string> remove_bridge();
    // Closes the session when open ("Kill switch disabled"); cannot fail.
    void drop();

    // Installs a new set and replaces the current one; the old set stays in
    // force until the new one is committed. The port only reaches the log.
    Result enable(std::optional<net::Ipv4> server, uint16_t server_port, std::optional<std::string> tunnel_interface,
                  const std::vector<net::Ipv4>& bypass, const std::vector<std::filesystem::path>& apps);
    // The sublayer and the set, inside the caller's open transaction.
    Result add_filters(Engine& engine, std::optional<net::Ipv4> server, std::optional<uint64_t> tunnel_luid,
                       const std::vector<net::Ipv4>& bypass, const std::vector<std::filesystem::path>& apps);
    static std::expected<bool, std::string> delete_bridge_objects(Engine& engine);

    // The adders; each stops at its first failing add.
    Result add_block(Engine& engine, std::string_view name, const platform::wfp::Guid& layer);
    Result add_interface_permit(Engine& engine, std::string_view name, uint64_t luid, const platform::wfp::Guid& layer);
    Result add_address_permit(Engine& engine, std::string_view name, const net::Ipv4& address, const net::Ipv4& mask);
    Result add_dhcp_permit(Engine& engine, uint16_t port);
    Result add_dns_permit(Engine& engine, std::string_view name, const net::Ipv4& resolver);
    Result add_ipv6_loopback_permit(Engine& engine);
    Result add_app_permit(Engine& engine, const std::filesystem::path& program);

    // A value whose filters take the bridge's fixed keys.
    static KillSwitch bridge();
    const platform::wfp::Guid& sublayer_key() const { return sublayer_key_; }
    bool key_toggle() const { return key_toggle_; }
    uint32_t filter_counter() const { return filter_counter_; }

private:
    // Adds one filter; in bridge mode it first takes the next fixed key.
    template <typename Describe>
    Result add_one(Engine& engine, platform::wfp::Filter filter, Describe&& describe);

    bool bridge_ = false;
    uint32_t filter_counter_ = 0;
    std::optional<Engine> session_;
    platform::wfp::Guid sublayer_key_;
    bool key_toggle_ = false;
};

}  // namespace corvane_service::guards::kill_switch
