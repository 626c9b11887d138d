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
//
// The rule list that makes a set is in filter_set.hpp, the bridge in
// bridge.hpp, when which set is asked for in policy.hpp.

#include "common/net.hpp"
#include "common_names.hpp"
#include "guards/guard_session.hpp"
#include "platform/wfp.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_service::guards::kill_switch {

// The kill switch's and the bridge's texts for the session steps.
inline constexpr SessionTexts kSessionTexts{
    "Failed to open WFP engine: error code {}",
    "Failed to begin WFP transaction: error code {}",
    "Failed to add sublayer: error code {}",
    "Failed to commit WFP transaction: error code {}",
};

// Every member is defined in kill_switch.cpp.
class KillSwitch {
public:
    using Engine = platform::wfp::Engine;
    using Result = std::expected<void, std::string>;

    KillSwitch();
    KillSwitch(KillSwitch&&) noexcept = default;
    KillSwitch& operator=(KillSwitch&&) noexcept = default;
    ~KillSwitch() = default;  // closes the session as drop() does

    // Open session = kill switch active (`kill_switch_active`).
    [[nodiscard]] bool is_active() const;
    // Closes the session when open ("Kill switch disabled"); cannot fail.
    void drop();

    // Installs a new set and replaces the current one; the old set stays in
    // force until the new one is committed. The port only reaches the log.
    [[nodiscard]] Result enable(std::optional<net::Ipv4> server, uint16_t server_port,
                                std::optional<std::string> tunnel_interface, const std::vector<net::Ipv4>& bypass,
                                const std::vector<std::filesystem::path>& apps);

    // The adders; each stops at its first failing add.
    [[nodiscard]] Result add_block(Engine& engine, std::string_view name, const platform::wfp::Guid& layer);
    [[nodiscard]] Result add_interface_permit(Engine& engine, std::string_view name, uint64_t luid,
                                              const platform::wfp::Guid& layer);
    [[nodiscard]] Result add_address_permit(Engine& engine, std::string_view name, const net::Ipv4& address,
                                            const net::Ipv4& mask);
    [[nodiscard]] Result add_dhcp_permit(Engine& engine, uint16_t port);
    [[nodiscard]] Result add_dns_permit(Engine& engine, std::string_view name, const net::Ipv4& resolver);
    [[nodiscard]] Result add_ipv6_loopback_permit(Engine& engine);
    [[nodiscard]] Result add_app_permit(Engine& engine, const std::filesystem::path& program);

    // A value whose filters take the bridge's fixed keys.
    [[nodiscard]] static KillSwitch bridge();
    [[nodiscard]] const platform::wfp::Guid& sublayer_key() const { return sublayer_key_; }
    [[nodiscard]] bool key_toggle() const { return key_toggle_; }
    [[nodiscard]] uint32_t filter_counter() const { return filter_counter_; }

private:
    // Adds one filter; in bridge mode it first takes the next fixed key.
    template <typename Describe>
    [[nodiscard]] Result add_one(Engine& engine, platform::wfp::Filter filter, Describe&& describe);

    bool bridge_ = false;
    uint32_t filter_counter_ = 0;
    GuardSession session_;
    platform::wfp::Guid sublayer_key_;
    bool key_toggle_ = false;
};

}  // namespace corvane_service::guards::kill_switch
