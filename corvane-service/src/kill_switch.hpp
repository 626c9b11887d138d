#pragma once
// The kill switch: filtering-platform filters that block every flow outside
// the tunnel, in a dynamic session that the service holds (so they die with
// the process), plus a persistent "bridge" that keeps the block while the
// service is stopped.

#include "common/ipc/messages.hpp"
#include "common/net.hpp"

#include <cstdint>
#include <memory>
#include <expected>
#include <optional>
#include <string>
#include <vector>

class VpnHandler;

// What the application asked for; kept in the tunnel state.
struct KillSwitchRequest {
    std::vector<net::Ipv4> bypass_ips;
    std::string tunnel_interface;  // may be empty
    bool allow_split_tunnel = false;
    bool operator==(const KillSwitchRequest&) const = default;
};

class KillSwitch {
public:
    KillSwitch();
    KillSwitch(KillSwitch&&) noexcept;
    KillSwitch& operator=(KillSwitch&&) noexcept;
    ~KillSwitch();  // closes the session as drop() does

    // Open session = kill switch active (`kill_switch_active`).
    bool is_active() const;

    static std::expected<void, std::string> request(VpnHandler& handler);
    static ipc::ServiceResponse cover_new_tunnel(VpnHandler& handler, ipc::ServiceResponse answer);
    static void transition_policy(VpnHandler& handler);
    static void save_state(VpnHandler& handler);
    static std::expected<void, std::string> arm_bridge(std::optional<std::pair<net::Ipv4, uint16_t>> endpoint,
                                                       const std::vector<net::Ipv4>& bypass_ips);
    static std::expected<void, std::string> remove_bridge();
    // Closes the session when open ("Kill switch disabled"); cannot fail.
    void drop();

private:
    struct State;
    std::unique_ptr<State> state_;  // session handle, current sublayer key, key toggle
};
