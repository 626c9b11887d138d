// Which filter set the stored request asks for, and when; and the saved
// state that follows the kill switch.

#include "guards/kill_switch/policy.hpp"

#include "common_names.hpp"

#include "common/log.hpp"
#include "engines/locate.hpp"
#include "engines/tunnel_aliases.hpp"
#include "platform/atomic_file.hpp"
#include "platform/process.hpp"
#include "platform/tun_devices.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

namespace corvane_service::guards::kill_switch {

namespace {

constexpr std::string_view kTarget = "corvane_service::vpn_handler";
constexpr std::uint32_t kStateFileMode = 0600;

// The OpenVPN tunnel is the TUN or TAP device the service's own OpenVPN
// holds, nothing else of that name: a permit on the physical interface or
// on another's device would let traffic out past the kill switch.
[[nodiscard]] bool held_by_openvpn(const std::optional<engines::EngineChild>& openvpn,
                                   const platform::tun_devices::Guid& device) {
    if (!openvpn || !openvpn->process) return false;
    return std::ranges::any_of(platform::tun_devices::held_by(openvpn->process->pid()),
                               [&](const platform::tun_devices::TunDevice& held) { return held.guid == device; });
}

}  // namespace

KillSwitch::Result request(const TunnelFacts& tunnel) {
    if (!tunnel.request) return std::unexpected(std::string("No kill switch requested"));
    const auto& req = *tunnel.request;
    if (!tunnel.endpoint_ip) return std::unexpected(std::string("Server IP unknown"));
    const uint16_t port = tunnel.endpoint_port.value_or(0);

    const std::string no_interface = "No tunnel interface for this protocol";
    std::string alias;
    std::vector<std::filesystem::path> apps;
    if (!tunnel.protocol) return std::unexpected(no_interface);
    switch (*tunnel.protocol) {
        case ipc::TunnelProtocol::wireguard: alias = engines::kWireGuardAlias; break;
        case ipc::TunnelProtocol::openvpn:
            if (req.tunnel_interface.empty()) return std::unexpected(no_interface);
            // An alias that names no interface fails to resolve in `enable`.
            if (auto named = platform::tun_devices::interface_guid(req.tunnel_interface);
                named && !held_by_openvpn(tunnel.openvpn_child, *named)) {
                return std::unexpected(fmt::format("Interface '{}' is not this tunnel's", req.tunnel_interface));
            }
            alias = req.tunnel_interface;
            break;
        case ipc::TunnelProtocol::xray: alias = engines::kXrayTunAlias; break;
    }
    if (req.allow_split_tunnel) {
        if (*tunnel.protocol != ipc::TunnelProtocol::xray) {
            logging::warn(kTarget,
                          "Kill switch: split tunnel permit requested without an active sing-box tunnel, ignoring");
        } else if (auto found = engines::locate_sing_box(tunnel.service_folder); found && *found) {
            apps.push_back(**found);
        } else {
            // A refused file is as unusable as a missing one.
            logging::warn(kTarget, "Kill switch: sing-box.exe not found, split-tunneled apps will be blocked");
        }
    }
    // While a tunnel is covered the bypass addresses are not needed: the
    // tunnel itself carries that traffic.
    return tunnel.kill_switch.enable(tunnel.endpoint_ip, port, alias, {}, apps);
}

void transition_policy(const TunnelFacts& tunnel) {
    if (!tunnel.request) return;
    auto r = tunnel.kill_switch.enable(tunnel.endpoint_ip, tunnel.endpoint_port.value_or(0), std::nullopt,
                                       tunnel.request->bypass_ips, {});
    if (!r) logging::error(kTarget, "Kill switch transition policy failed: {}", r.error());
}

ipc::ServiceResponse cover_new_tunnel(const TunnelFacts& tunnel, ipc::ServiceResponse answer) {
    if (tunnel.request) {
        switch (tunnel.state) {
            case ipc::ConnectionState::connected:
                if (auto r = request(tunnel); !r) {
                    // A set that does not match the tunnel is worse than none.
                    logging::error(kTarget, "Kill switch could not cover the new tunnel ({}), lifting it", r.error());
                    tunnel.request.reset();
                    tunnel.kill_switch.drop();
                }
                break;
            case ipc::ConnectionState::error:
                logging::warn(kTarget, "Connect failed: kill switch keeps blocking traffic until disconnect");
                break;
            case ipc::ConnectionState::disconnected:
                tunnel.request.reset();
                tunnel.kill_switch.drop();
                break;
            case ipc::ConnectionState::connecting:
            case ipc::ConnectionState::disconnecting: break;
        }
    }
    save_state(tunnel);
    return answer;
}

void save_state(const TunnelFacts& tunnel) { save_state(tunnel, StateClock::now()); }

void save_state(const TunnelFacts& tunnel, const StateClock& clock) {
    auto boot_unix = SavedKillSwitch::boot_unix_at(clock);
    if (!tunnel.request || !tunnel.kill_switch.is_active() || !boot_unix) {
        std::error_code ignored;
        std::filesystem::remove(tunnel.state_path, ignored);
        return;
    }
    const auto& req = *tunnel.request;
    SavedKillSwitch saved{req.bypass_ips,     req.allow_split_tunnel, req.tunnel_interface,
                          tunnel.endpoint_ip, tunnel.endpoint_port,   *boot_unix};
    auto encoded = saved.encode();
    if (!encoded) {
        logging::warn(kTarget, "Could not encode the kill switch state: {}", encoded.error());
        return;
    }
    if (auto written = platform::atomic_file::write_replacing(tunnel.state_path, *encoded, kStateFileMode); !written)
        logging::warn(kTarget, "Could not save the kill switch state: {}", written.error().message);
}

}  // namespace corvane_service::guards::kill_switch
