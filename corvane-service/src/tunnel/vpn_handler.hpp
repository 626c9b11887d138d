#pragma once
// All tunnel state of one service run. One instance, behind one
// asynchronous lock for the whole run: every field below changes only while
// that lock is held (the cancel flag is the one exception).

#include "host/cancel_sentinel.hpp"
#include "common/ipc/messages.hpp"
#include "common/net.hpp"
#include "guards/dns_guard.hpp"
#include "guards/ipv6_guard.hpp"
#include "guards/kill_switch/kill_switch.hpp"
#include "routes/route_manager.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace platform::process {
class Child;
}

// A running long-lived engine (openvpn, sing-box, xray) the service started.
// Owning the record owns the process handle; dropping it closes the handle
// without ending the process.
struct EngineChild {
    std::shared_ptr<platform::process::Child> process;
};

class VpnHandler {
public:
    using Instant = std::chrono::steady_clock::time_point;

    corvane_common::ipc::ConnectionState state = corvane_common::ipc::ConnectionState::disconnected;
    std::optional<corvane_common::ipc::TunnelProtocol> protocol;
    std::optional<std::string> connected_since;
    std::optional<std::string> error_message;  // already redacted

    std::filesystem::path data_dir;
    std::filesystem::path wireguard_dir;
    std::filesystem::path openvpn_dir;
    std::filesystem::path xray_dir;
    std::string openvpn_mgmt_password;  // never logged
    std::string ipc_token;              // never logged
    std::filesystem::path cancel_path;
    CancelFlag cancel_flag = std::make_shared<std::atomic<bool>>(false);

    std::optional<KillSwitchRequest> kill_switch_request;
    std::optional<corvane_common::net::Ipv4> endpoint_ip;
    std::optional<uint16_t> endpoint_port;
    // Members go in reverse order at the end of a run: engine handles are
    // closed first (the engines keep running), then the recorded routes are
    // deleted, then the kill-switch and guard sessions close.
    DnsGuard dns_guard;
    Ipv6Guard ipv6_guard;
    KillSwitch kill_switch;
    RouteManager routes;
    std::optional<EngineChild> openvpn_child;
    std::optional<EngineChild> singbox_child;
    std::optional<EngineChild> xray_child;

    Instant last_supervision{};
    Instant last_connect{};
    std::optional<Instant> handshake_stale_since;
    bool tun_missing = false;

    // `kill_switch.json` in the data folder.
    std::filesystem::path kill_switch_state_path() const { return data_dir / "kill_switch.json"; }

    // Teardown; cannot fail. Returns the status answer made after it.
    asio::awaitable<corvane_common::ipc::ServiceResponse> disconnect(bool keep_kill_switch);
    asio::awaitable<corvane_common::ipc::ServiceResponse> handle_disconnect();
    asio::awaitable<void> prepare_connect(std::optional<corvane_common::net::Ipv4> endpoint_ip, std::optional<uint16_t> endpoint_port);
    corvane_common::ipc::ServiceResponse fail(std::string failure_text);
    // The status answer: a snapshot of the fields, with the tunnel's
    // counters while connected. GetStatus runs `supervise` before it.
    corvane_common::ipc::ServiceResponse status() const;
    // Looks for a lost tunnel (at most once per 4 s) and tears it down,
    // leaving the state error with "Connection lost: {}".
    asio::awaitable<void> supervise();

    // The engine stops of the teardown.
    asio::awaitable<void> stop_openvpn();
    // Stops xray first; true when it removed a TUN device.
    asio::awaitable<bool> stop_singbox();
    // The per-engine signs of a lost tunnel; the loss reason, or none.
    std::optional<std::string> wireguard_loss_reason();
    std::optional<std::string> openvpn_loss_reason();
    std::optional<std::string> xray_loss_reason();
};

namespace wireguard_tunnel {
// Removes the WireGuard tunnel service and its configuration, if any.
void uninstall(const std::filesystem::path& wireguard_dir);
}  // namespace wireguard_tunnel

namespace process {
// Ends an engine process on the blocking pool (terminate, close its input,
// wait without a limit) so the runtime's thread never blocks on it; the
// result is its exit code.
asio::awaitable<std::expected<uint32_t, std::string>> wait_blocking(EngineChild child);
}  // namespace process

namespace text {
// Replaces absolute paths with "<path>" in texts that leave the service.
std::string redact_paths(std::string_view text);
}  // namespace text
