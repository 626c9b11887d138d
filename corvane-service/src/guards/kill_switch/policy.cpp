// Which filter set the stored request asks for, and when.

#include "common_names.hpp"
#include "common/log.hpp"
#include "engines/locate.hpp"
#include "guards/kill_switch/kill_switch.hpp"
#include "tunnel/vpn_handler.hpp"

namespace corvane_service::guards::kill_switch {

namespace {

constexpr std::string_view kTarget = "corvane_service::vpn_handler";
constexpr std::string_view kWireGuardAlias = "corvane0";
constexpr std::string_view kSingBoxAlias = "corvane-tun";

}  // namespace

KillSwitch::Result KillSwitch::request(tunnel::VpnHandler& handler) {
    if (!handler.kill_switch_request) return std::unexpected(std::string("No kill switch requested"));
    const auto& req = *handler.kill_switch_request;
    if (!handler.endpoint_ip) return std::unexpected(std::string("Server IP unknown"));
    const uint16_t port = handler.endpoint_port.value_or(0);

    const std::string no_interface = "No tunnel interface for this protocol";
    std::string alias;
    std::vector<std::filesystem::path> apps;
    if (!handler.protocol) return std::unexpected(no_interface);
    switch (*handler.protocol) {
    case ipc::TunnelProtocol::wireguard: alias = kWireGuardAlias; break;
    case ipc::TunnelProtocol::openvpn:
        if (req.tunnel_interface.empty()) return std::unexpected(no_interface);
        alias = req.tunnel_interface;
        break;
    case ipc::TunnelProtocol::xray: alias = kSingBoxAlias; break;
    }
    if (req.allow_split_tunnel) {
        if (*handler.protocol != ipc::TunnelProtocol::xray) {
            logging::warn(kTarget, "Kill switch: split tunnel permit requested without an active sing-box tunnel, ignoring");
        } else if (auto found = engines::locate_sing_box(handler.service_folder); found && *found) {
            apps.push_back(**found);
        } else {
            // A refused file is as unusable as a missing one.
            logging::warn(kTarget, "Kill switch: sing-box.exe not found, split-tunneled apps will be blocked");
        }
    }
    // While a tunnel is covered the bypass addresses are not needed: the
    // tunnel itself carries that traffic.
    return handler.kill_switch.enable(handler.endpoint_ip, port, alias, {}, apps);
}

void KillSwitch::transition_policy(tunnel::VpnHandler& handler) {
    if (!handler.kill_switch_request) return;
    auto r = handler.kill_switch.enable(handler.endpoint_ip, handler.endpoint_port.value_or(0), std::nullopt,
                                        handler.kill_switch_request->bypass_ips, {});
    if (!r) logging::error(kTarget, "Kill switch transition policy failed: {}", r.error());
}

ipc::ServiceResponse KillSwitch::cover_new_tunnel(tunnel::VpnHandler& handler, ipc::ServiceResponse answer) {
    if (handler.kill_switch_request) {
        switch (handler.state) {
        case ipc::ConnectionState::connected:
            if (auto r = request(handler); !r) {
                // A set that does not match the tunnel is worse than none.
                logging::error(kTarget, "Kill switch could not cover the new tunnel ({}), lifting it", r.error());
                handler.kill_switch_request.reset();
                handler.kill_switch.drop();
            }
            break;
        case ipc::ConnectionState::error:
            logging::warn(kTarget, "Connect failed: kill switch keeps blocking traffic until disconnect");
            break;
        case ipc::ConnectionState::disconnected:
            handler.kill_switch_request.reset();
            handler.kill_switch.drop();
            break;
        case ipc::ConnectionState::connecting:
        case ipc::ConnectionState::disconnecting: break;
        }
    }
    save_state(handler);
    return answer;
}

}  // namespace corvane_service::guards::kill_switch
