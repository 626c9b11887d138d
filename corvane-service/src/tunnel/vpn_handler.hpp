#pragma once
// All tunnel state of one service run. One instance, behind one
// asynchronous lock for the whole run: every field below changes only while
// that lock is held (the cancel flag is the one exception).

#include "common/ipc/messages.hpp"
#include "common/net.hpp"
#include "common_names.hpp"
#include "engines/engine_child.hpp"
#include "engines/locate.hpp"
#include "engines/openvpn_management.hpp"
#include "engines/wireguard_tunnel.hpp"
#include "exec/command_runner.hpp"
#include "guards/dns_guard.hpp"
#include "guards/ipv6_guard.hpp"
#include "guards/kill_switch/kill_switch.hpp"
#include "guards/kill_switch/policy.hpp"
#include "host/cancel_sentinel.hpp"
#include "platform/clock.hpp"
#include "platform/tun_devices.hpp"
#include "platform/tunnel_routes.hpp"
#include "routes/route_manager.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane_service::tunnel {

class VpnHandler {
public:
    using Instant = std::chrono::steady_clock::time_point;
    using Clock = std::function<Instant()>;
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    ipc::ConnectionState state = ipc::ConnectionState::disconnected;
    std::optional<ipc::TunnelProtocol> protocol;
    std::optional<std::string> connected_since;
    std::optional<std::string> error_message;  // already redacted

    std::filesystem::path data_dir;
    std::filesystem::path wireguard_dir;
    std::filesystem::path openvpn_dir;
    std::filesystem::path xray_dir;
    std::string openvpn_mgmt_password;  // never logged
    std::string ipc_token;              // never logged
    std::filesystem::path cancel_path;
    host::CancelFlag cancel_flag = std::make_shared<std::atomic<bool>>(false);
    // Where a folder a user made at `cancel_path` goes to be removed, off
    // the service's threads; tests pass their own.
    std::shared_ptr<host::AsideFolder> cancel_aside = std::make_shared<host::AsideFolder>();

    // How the tunnel work runs outside programs, and where it looks for the
    // engines: passed in by whoever builds the state (tests their own).
    std::shared_ptr<const exec::CommandRunner> runner = std::make_shared<const exec::CommandRunner>();
    engines::ServiceFolder service_folder = engines::service_folder();

    std::optional<guards::kill_switch::KillSwitchRequest> kill_switch_request;
    std::optional<net::Ipv4> endpoint_ip;
    std::optional<uint16_t> endpoint_port;
    // Members go in reverse order at the end of a run: engine handles are
    // closed first (the engines keep running), then the recorded routes are
    // deleted, then the kill-switch and guard sessions close.
    guards::DnsGuard dns_guard;
    guards::Ipv6Guard ipv6_guard;
    guards::kill_switch::KillSwitch kill_switch;
    routes::RouteManager routes;
    std::optional<engines::EngineChild> openvpn_child;
    std::optional<engines::EngineChild> singbox_child;
    std::optional<engines::EngineChild> xray_child;
    // The TUN device the running sing-box brought up, as the connect found
    // it held by that process: the only device of the tunnel's alias the
    // supervision counts and the teardown removes.
    std::optional<platform::tun_devices::Guid> singbox_tun;
    // The device the running OpenVPN holds, as the connect found it, and the
    // routes the service made for that tunnel (OpenVPN makes none).
    std::optional<platform::tun_devices::TunDevice> openvpn_tun;
    std::vector<platform::tunnel_routes::Route> openvpn_routes;

    // What the supervision's spacing is measured on; tests pass their own.
    Clock steady_now = [] { return std::chrono::steady_clock::now(); };
    // What the teardown dates its start by, for the cancel file's age.
    WallClock wall_now = platform::clock::wall_now;
    // Whether the WireGuard tunnel is up; tests pass their own.
    std::function<bool()> wireguard_running = [] { return engines::wireguard_tunnel::is_running(); };
    // What OpenVPN's management interface says of the tunnel; tests pass
    // their own.
    std::function<asio::awaitable<engines::openvpn_management::StateAnswer>(std::string, std::int32_t)>
        openvpn_state = engines::openvpn_management::query_state;
    // OpenVPN's management log, where the server's push shows; tests pass
    // their own.
    std::function<asio::awaitable<std::optional<std::string>>(std::string, std::int32_t)> openvpn_log =
        engines::openvpn_management::read_log;
    Instant last_supervision{};
    Instant last_connect{};
    std::optional<Instant> handshake_stale_since;
    bool tun_missing = false;
    // Since when OpenVPN, connected before, has not said so; and what the
    // last remaking of its routes past the tunnel failed on.
    std::optional<Instant> openvpn_down_since;
    std::string openvpn_route_trouble;

    // The cancel sentinel at `cancel_path` with `cancel_flag`.
    [[nodiscard]] host::CancelSentinel cancel_sentinel() const {
        return host::CancelSentinel(cancel_path, cancel_flag, cancel_aside);
    }

    // `kill_switch.json` in the data folder.
    [[nodiscard]] std::filesystem::path kill_switch_state_path() const { return data_dir / "kill_switch.json"; }
    // What the kill-switch policy sees of this state.
    [[nodiscard]] guards::kill_switch::TunnelFacts kill_switch_facts() {
        return {kill_switch_request,     kill_switch, state,         protocol,
                openvpn_child,           endpoint_ip, endpoint_port, service_folder,
                kill_switch_state_path()};
    }

    // Teardown; cannot fail. Returns the status answer made after it.
    [[nodiscard]] asio::awaitable<ipc::ServiceResponse> disconnect(bool keep_kill_switch);
    [[nodiscard]] asio::awaitable<ipc::ServiceResponse> handle_disconnect();
    [[nodiscard]] asio::awaitable<void> prepare_connect(std::optional<net::Ipv4> endpoint_ip,
                                                        std::optional<uint16_t> endpoint_port);
    [[nodiscard]] ipc::ServiceResponse fail(std::string failure_text);
    // Brings up the WireGuard tunnel from the application's configuration;
    // the status answer, the teardown's answer on a cancel, or the failure.
    [[nodiscard]] asio::awaitable<ipc::ServiceResponse> connect_wireguard(std::string config);
    // Brings up the OpenVPN tunnel from the application's configuration;
    // the same three kinds of answer.
    [[nodiscard]] asio::awaitable<ipc::ServiceResponse> connect_openvpn(std::string config);
    // The routes of the OpenVPN tunnel that just came up: its device found,
    // what the server pushed read, the routes made; or why not.
    [[nodiscard]] asio::awaitable<std::expected<void, std::string>> route_openvpn(const std::string& config,
                                                                                 std::int32_t pid,
                                                                                 const std::string& remote);
    // Brings up xray-core and then sing-box from the two documents (the
    // sing-box one first, as the command carries them).
    [[nodiscard]] asio::awaitable<ipc::ServiceResponse> connect_xray(std::string config_json,
                                                                     std::string xray_config_json);
    // The connect's failure once xray-core was started: it is stopped first.
    [[nodiscard]] asio::awaitable<ipc::ServiceResponse> abort_xray(std::string message);
    // The status answer: a snapshot of the fields, with the tunnel's
    // counters while connected. GetStatus runs `supervise` before it.
    [[nodiscard]] ipc::ServiceResponse status() const;
    // Looks for a lost tunnel (at most once per 4 s) and tears it down,
    // leaving the state error with "Connection lost: {}".
    [[nodiscard]] asio::awaitable<void> supervise();

    // The engine stops of the teardown.
    [[nodiscard]] asio::awaitable<void> stop_openvpn();
    [[nodiscard]] asio::awaitable<void> stop_xray();
    // Stops xray first; true when it removed a TUN device.
    [[nodiscard]] asio::awaitable<bool> stop_singbox();
    // The per-engine signs of a lost tunnel; the loss reason, or none.
    [[nodiscard]] std::optional<std::string> wireguard_loss_reason();
    [[nodiscard]] std::optional<std::string> openvpn_loss_reason();
    [[nodiscard]] asio::awaitable<std::optional<std::string>> openvpn_reconnect_loss_reason();
    [[nodiscard]] std::optional<std::string> xray_loss_reason();
};

}  // namespace corvane_service::tunnel
