// The tunnel state's teardown, the step before every connect, and the one
// way a tunnel command fails.

#include "tunnel/vpn_handler.hpp"

#include "common_names.hpp"

#include "common/log.hpp"
#include "engines/wireguard_tunnel.hpp"
#include "platform/clock.hpp"
#include "platform/safe_fs.hpp"
#include "tunnel/redact_paths.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace corvane_service::tunnel {

namespace {

constexpr std::string_view kTarget = "corvane_service::vpn_handler";
// After a teardown the network settles; a removed TUN device needs longer.
constexpr auto kTeardownPause = std::chrono::milliseconds(300);
constexpr auto kTeardownPauseAfterTunRemoval = std::chrono::milliseconds(800);
// A cancel file this much older than the teardown's start still counts as
// written during it (file times and the clock are not read at one instant).
constexpr auto kCancelFileSlack = std::chrono::milliseconds(50);

// Whether the cancel entry is a plain file written at or after `since`.
[[nodiscard]] bool cancel_file_written_since(const std::filesystem::path& cancel_path,
                                             std::chrono::system_clock::time_point since) {
    auto folder = platform::safe_fs::Dir::open(cancel_path.parent_path());
    if (!folder) return false;
    auto info = folder->stat(cancel_path.filename().string());
    return info && info->kind == platform::safe_fs::Kind::file && info->modified >= since;
}

}  // namespace

asio::awaitable<ipc::ServiceResponse> VpnHandler::disconnect(bool keep_kill_switch) {
    const auto started = wall_now();
    cancel_flag->exchange(true);
    state = ipc::ConnectionState::disconnecting;
    endpoint_port.reset();
    endpoint_ip.reset();
    handshake_stale_since.reset();
    tun_missing = false;
    openvpn_down_since.reset();

    bool tun_removed = false;
    auto engine = protocol;
    protocol.reset();
    if (!engine) {
        // Nothing recorded: remove whatever an earlier tunnel may have left.
        engines::wireguard_tunnel::uninstall(*runner, service_folder, wireguard_dir);
        co_await stop_openvpn();
        if (singbox_child) tun_removed = co_await stop_singbox();
    } else {
        switch (*engine) {
            case ipc::TunnelProtocol::wireguard:
                engines::wireguard_tunnel::uninstall(*runner, service_folder, wireguard_dir);
                break;
            case ipc::TunnelProtocol::openvpn: co_await stop_openvpn(); break;
            case ipc::TunnelProtocol::xray: tun_removed = co_await stop_singbox(); break;
        }
    }

    routes.cleanup();
    if (ipv6_guard.is_active()) ipv6_guard.drop();
    if (dns_guard.is_active()) dns_guard.drop();
    if (!(keep_kill_switch && kill_switch_request)) kill_switch.drop();

    state = ipc::ConnectionState::disconnected;
    connected_since.reset();
    error_message.reset();

    if (keep_kill_switch && cancel_file_written_since(cancel_path, started - kCancelFileSlack)) {
        // Meant for the connect that follows this teardown: it sees the file
        // at its first check.
        logging::info(kTarget, "Cancel file written during the teardown: kept for the next step");
        cancel_flag->exchange(false);
    } else {
        cancel_flag->exchange(false);
        cancel_sentinel().clear();
    }

    asio::steady_timer pause(co_await asio::this_coro::executor);
    pause.expires_after(tun_removed ? kTeardownPauseAfterTunRemoval : kTeardownPause);
    co_await pause.async_wait(asio::use_awaitable);

    logging::info(kTarget, "VPN disconnected");
    co_return status();
}

asio::awaitable<ipc::ServiceResponse> VpnHandler::handle_disconnect() {
    kill_switch_request.reset();
    auto answer = co_await disconnect(false);
    guards::kill_switch::save_state(kill_switch_facts());
    co_return answer;
}

asio::awaitable<void> VpnHandler::prepare_connect(std::optional<net::Ipv4> ip, std::optional<uint16_t> port) {
    co_await disconnect(true);
    endpoint_ip = ip;
    endpoint_port = port;
    if (kill_switch_request && !endpoint_ip) {
        logging::warn(kTarget, "Kill switch: endpoint IP not found in the config, the server will be blocked");
    }
    guards::kill_switch::transition_policy(kill_switch_facts());
    guards::kill_switch::save_state(kill_switch_facts());
}

ipc::ServiceResponse VpnHandler::fail(std::string failure_text) {
    // The log keeps the text with its paths (its start, as every record);
    // what leaves the service has no paths and stays whole.
    logging::error(kTarget, "VPN error: {}", failure_text);
    std::string redacted = redact_paths(failure_text);
    state = ipc::ConnectionState::error;
    error_message = redacted;
    return ipc::ServiceResponse::failure(std::move(redacted));
}

}  // namespace corvane_service::tunnel
