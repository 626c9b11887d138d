// Bringing up the WireGuard tunnel: the configuration checked and written,
// the tunnel service installed, its coming up awaited with a cancel check
// in every round, and the leak guards switched on.

#include "common_names.hpp"
#include "tunnel/tunnel_steps.hpp"
#include "tunnel/vpn_handler.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time_format.hpp"
#include "engines/tunnel_aliases.hpp"
#include "engines/wireguard_config.hpp"
#include "engines/wireguard_tunnel.hpp"
#include "exec/console_output.hpp"
#include "platform/atomic_file.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace corvane_service::tunnel {

namespace {

constexpr std::string_view kTarget = "corvane_service::vpn_handler";
constexpr uint64_t kInstallerLimitSeconds = 30;
constexpr auto kPollPause = std::chrono::milliseconds(500);
// The old tunnel gets 8 s to go; the new one 25 s to come up.
constexpr int kOldTunnelPolls = 16;
constexpr int kNewTunnelPolls = 50;
// The configuration holds the private key.
constexpr std::uint32_t kConfigFileMode = 0600;

// Up when no handshake can be read (wg missing or failing), or when any
// peer has completed one.
[[nodiscard]] bool handshake_seen(const std::optional<std::string>& handshakes) {
    if (!handshakes) return true;
    for (auto line : text::lines(*handshakes)) {
        const auto fields = text::split_white_space(line);
        if (fields.size() >= 2 && fields[1] != "0") return true;
    }
    return false;
}

}  // namespace

asio::awaitable<ipc::ServiceResponse> VpnHandler::connect_wireguard(std::string config) {
    if (cancel_sentinel().check()) {
        logging::info(kTarget, "WireGuard connect cancelled before start");
        cancel_flag->exchange(false);
        cancel_sentinel().clear();
        state = ipc::ConnectionState::disconnected;
        co_return status();
    }
    state = ipc::ConnectionState::connecting;
    protocol = ipc::TunnelProtocol::wireguard;
    error_message.reset();
    cancel_flag->exchange(false);
    cancel_sentinel().clear();

    auto sanitized = engines::wireguard_config::sanitize(config);
    if (!sanitized) co_return fail(sanitized.error());
    const auto config_path = wireguard_dir / engines::wireguard_tunnel::config_file_name();
    if (auto written = platform::atomic_file::write_replacing(config_path, *sanitized, kConfigFileMode); !written) {
        co_return fail(fmt::format("Failed to write WG config: {}", written.error().message));
    }

    auto wireguard = engines::locate_wireguard(service_folder);
    if (!wireguard) co_return fail(wireguard.error());
    if (!*wireguard) co_return fail(engines::engine_missing_text("wireguard.exe"));
    const std::string installer = (**wireguard).string();

    // Whatever an earlier tunnel left goes first; its removal may fail.
    (void)runner->run_with_timeout(
        exec::Command{installer, {"/uninstalltunnelservice", std::string(engines::kWireGuardAlias)}},
        kInstallerLimitSeconds);
    for (int poll = 0; poll < kOldTunnelPolls; ++poll) {
        co_await pause(kPollPause);
        if (!wireguard_running()) break;
    }
    co_await pause(kPollPause);

    logging::info(kTarget, "Installing WireGuard tunnel service from {}", config_path.string());
    auto installed = runner->run_with_timeout(exec::Command{installer, {"/installtunnelservice", config_path.string()}},
                                              kInstallerLimitSeconds);
    if (!installed) co_return fail(fmt::format("Failed to run wireguard.exe: {}", installed.error().text));
    if (installed->exit_code != 0) {
        co_return fail(fmt::format("wireguard.exe /installtunnelservice failed: {} {}",
                                   text::trim(exec::decode_console_output(installed->stderr_bytes)),
                                   text::trim(exec::decode_console_output(installed->stdout_bytes))));
    }
    logging::info(kTarget, "WireGuard tunnel service install requested");

    bool up = false;
    for (int poll = 0; poll < kNewTunnelPolls && !up; ++poll) {
        co_await pause(kPollPause);
        if (cancel_sentinel().check()) {
            logging::info(kTarget, "WireGuard connect cancelled by user");
            co_return co_await handle_disconnect();
        }
        if (!wireguard_running()) continue;
        up = handshake_seen(engines::wireguard_tunnel::latest_handshakes(*runner, service_folder));
    }
    // The service stays installed: the next teardown removes it.
    if (!up) co_return fail("WireGuard tunnel did not become active within 25 seconds");

    state = ipc::ConnectionState::connected;
    connected_since = text::rfc3339_utc(wall_now());
    if (auto on = ipv6_guard.enable(); !on) logging::warn(kTarget, "Failed to enable IPv6 guard: {}", on.error());
    if (auto on = dns_guard.enable(std::string(engines::kWireGuardAlias)); !on) {
        logging::warn(kTarget, "Failed to enable DNS guard: {}", on.error());
    }
    logging::info(kTarget, "WireGuard tunnel is active");
    co_return status();
}

}  // namespace corvane_service::tunnel
