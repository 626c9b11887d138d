#pragma once
// The kill-switch policy: which set the stored request asks for and when,
// and the saved state that follows it. It sees the tunnel state only
// through `TunnelFacts`, so the tunnel state can own the kill switch
// without the two needing each other.

#include "common/ipc/messages.hpp"
#include "common/net.hpp"
#include "common_names.hpp"
#include "engines/engine_child.hpp"
#include "engines/locate.hpp"
#include "guards/kill_switch/kill_switch.hpp"
#include "guards/kill_switch/saved_state.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane_service::guards::kill_switch {

// What the application asked for; kept in the tunnel state.
struct KillSwitchRequest {
    std::vector<net::Ipv4> bypass_ips;
    std::string tunnel_interface;  // may be empty
    bool allow_split_tunnel = false;
    bool operator==(const KillSwitchRequest&) const = default;
};

// A view of the tunnel state's own fields: what the policy reads, and the
// two it changes (the request and the kill switch).
struct TunnelFacts {
    std::optional<KillSwitchRequest>& request;
    KillSwitch& kill_switch;
    const ipc::ConnectionState& state;
    const std::optional<ipc::TunnelProtocol>& protocol;
    const std::optional<engines::EngineChild>& openvpn_child;  // holds the OpenVPN tunnel's device
    const std::optional<net::Ipv4>& endpoint_ip;
    const std::optional<uint16_t>& endpoint_port;
    const engines::ServiceFolder& service_folder;  // where sing-box is looked for
    std::filesystem::path state_path;              // `kill_switch.json`
};

// Tunnel set for the tunnel that is up.
[[nodiscard]] KillSwitch::Result request(const TunnelFacts& tunnel);
// The step after every connect attempt; hands the answer back unchanged.
[[nodiscard]] ipc::ServiceResponse cover_new_tunnel(const TunnelFacts& tunnel, ipc::ServiceResponse answer);
// Transition set from the stored request; failures are only logged.
void transition_policy(const TunnelFacts& tunnel);
// Writes `kill_switch.json` while the kill switch is on with a request,
// deletes it otherwise; failures are only logged.
void save_state(const TunnelFacts& tunnel);
void save_state(const TunnelFacts& tunnel, const StateClock& clock);

}  // namespace corvane_service::guards::kill_switch
