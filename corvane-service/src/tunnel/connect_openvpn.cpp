// Bringing up the OpenVPN tunnel: the configuration checked and written,
// OpenVPN started with its management interface on the loopback address,
// and the tunnel state asked for after every pause until it is connected.

#include "common_names.hpp"
#include "tunnel/tunnel_steps.hpp"
#include "tunnel/vpn_handler.hpp"

#include "common/log.hpp"
#include "common/time_format.hpp"
#include "engines/engine_pid.hpp"
#include "engines/openvpn_config.hpp"
#include "engines/openvpn_files.hpp"
#include "engines/openvpn_management.hpp"
#include "engines/openvpn_routes.hpp"
#include "platform/atomic_file.hpp"
#include "platform/process.hpp"
#include "platform/tun_devices.hpp"
#include "platform/tunnel_routes.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <filesystem>

namespace corvane_service::tunnel {

namespace {

constexpr std::string_view kTarget = "corvane_service::vpn_handler";
constexpr int kAttempts = 60;
constexpr auto kAttemptPause = std::chrono::milliseconds(500);
constexpr std::uint32_t kFileMode = 0600;
// Windows-only directives the allow-list accepts; OpenVPN on this platform
// would refuse the whole configuration for them.
const std::vector<std::string> kPlatformArguments = {"--ignore-unknown-option", "block-outside-dns", "windows-driver",
                                                     "ip-win32"};
// After the configuration, so they hold whatever it says.
const std::vector<std::string> kServiceArguments = {
    // OpenVPN as root would count a route that was there already as its own
    // and delete whatever matches at its end, and would replace the default
    // route for a redirect without "def1": the service makes the routes.
    "--route-noexec",
    // A restart inside (ping-restart) keeps the device and the routes
    // through it: traffic waits in the tunnel rather than leaving beside it.
    "--persist-tun",
    // The kernel's data-channel offload opens no TUN device: the one the
    // service watches and routes into would not be there.
    "--disable-dco",
    // The log is where the server's push shows: at this level, unmuted, and
    // with room for the lines of a long start.
    "--verb", "3", "--mute", "0", "--management-log-cache", "2000"};

// The password file must stay until OpenVPN has read it, and must not
// outlast the connect: it goes at the first answered query, and in any case
// when the connect returns.
struct PasswordFile {
    std::filesystem::path path;
    bool armed = false;
    void remove() {
        if (std::exchange(armed, false)) remove_quietly(path);
    }
    ~PasswordFile() { remove(); }
};

[[nodiscard]] std::string exit_status_text(uint32_t code) {
    if (code & 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
    return fmt::format("exit code: {}", code);
}

}  // namespace

asio::awaitable<ipc::ServiceResponse> VpnHandler::connect_openvpn(std::string config) {
    if (cancel_sentinel().check()) {
        logging::info(kTarget, "OpenVPN connect cancelled before start");
        cancel_flag->exchange(false);
        cancel_sentinel().clear();
        state = ipc::ConnectionState::disconnected;
        co_return status();
    }
    state = ipc::ConnectionState::connecting;
    protocol = ipc::TunnelProtocol::openvpn;
    error_message.reset();
    cancel_flag->exchange(false);
    cancel_sentinel().clear();

    if (auto checked = engines::openvpn_config::check(config); !checked) co_return fail(checked.error());
    const auto config_path = openvpn_dir / engines::openvpn_files::kConfig;
    if (auto written = platform::atomic_file::write_replacing(config_path, config, kFileMode); !written) {
        co_return fail(fmt::format("Failed to write OVPN config: {}", written.error().message));
    }

    auto openvpn = engines::locate_openvpn(service_folder);
    if (!openvpn) co_return fail(openvpn.error());
    if (!*openvpn) co_return fail(engines::engine_missing_text("openvpn.exe"));

    PasswordFile password{openvpn_dir / engines::openvpn_files::kPassword};
    if (auto written = platform::atomic_file::write_replacing(password.path, openvpn_mgmt_password, kFileMode);
        !written) {
        co_return fail(fmt::format("Failed to write mgmt password file: {}", written.error().message));
    }
    password.armed = true;

    platform::process::SpawnOptions options;
    options.program = **openvpn;
    options.args = kPlatformArguments;
    for (std::string argument :
         {std::string("--config"), config_path.string(), std::string("--management"),
          std::string(engines::openvpn_management::kAddress), std::to_string(engines::openvpn_management::kPort),
          password.path.string(), std::string("--script-security"), std::string("0"),
          // A client has no business holding a fixed local port: without it,
          // "port 53" alone would bind 0.0.0.0:53 as root.
          std::string("--nobind")}) {
        options.args.push_back(std::move(argument));
    }
    options.args.insert(options.args.end(), kServiceArguments.begin(), kServiceArguments.end());
    options.stdin_stream = platform::process::Stdio::null();
    options.stdout_stream = platform::process::Stdio::inherit();
    options.stderr_stream = platform::process::Stdio::inherit();
    auto started = platform::process::spawn(options);
    if (!started) {
        remove_quietly(config_path);
        password.remove();
        co_return fail(fmt::format("Failed to start OpenVPN: {}", started.error().text));
    }
    const auto pid = started->pid();
    (void)platform::atomic_file::write_replacing(openvpn_dir / engines::openvpn_files::kPid,
                                                 engines::EnginePid::record(started->process()), kFileMode);
    openvpn_child = engines::EngineChild{std::make_shared<platform::process::Child>(std::move(*started))};
    logging::info(kTarget, "OpenVPN process started (PID {}), waiting for tunnel...", pid);

    bool up = false;
    std::string remote;
    for (int attempt = 0; attempt < kAttempts && !up; ++attempt) {
        co_await pause(kAttemptPause);
        if (cancel_sentinel().check()) {
            logging::info(kTarget, "OpenVPN connect cancelled by user");
            co_return co_await handle_disconnect();
        }
        if (openvpn_child) {
            auto ended = openvpn_child->process->try_wait();
            if (ended && *ended) {
                openvpn_child.reset();
                remove_quietly(config_path);
                co_return fail(fmt::format("OpenVPN exited with status: {}", exit_status_text(**ended)));
            }
        }
        const auto answer = co_await engines::openvpn_management::query_state(openvpn_mgmt_password, pid);
        if (answer.replied) password.remove();
        up = answer.up;
        remote = answer.remote;
    }
    if (!up) {
        if (openvpn_child) {
            auto stop = engines::process::wait_blocking(*std::exchange(openvpn_child, std::nullopt),
                                                        engines::kOpenVpnExitGrace);
            (void)co_await std::move(stop);
        }
        remove_quietly(config_path);
        co_return fail("OpenVPN tunnel did not come up within 30 seconds");
    }

    if (auto routed = co_await route_openvpn(config, pid, remote); !routed) {
        co_await stop_openvpn();
        co_return fail(routed.error());
    }

    state = ipc::ConnectionState::connected;
    connected_since = text::rfc3339_utc(wall_now());
    if (auto on = ipv6_guard.enable(); !on) logging::warn(kTarget, "Failed to enable IPv6 guard: {}", on.error());
    logging::info(kTarget, "OpenVPN tunnel is active");
    co_return status();
}

asio::awaitable<std::expected<void, std::string>> VpnHandler::route_openvpn(const std::string& config,
                                                                           std::int32_t pid,
                                                                           const std::string& remote) {
    auto held = platform::tun_devices::held_by(pid);
    if (held.empty()) co_return std::unexpected(std::string("OpenVPN holds no tunnel device"));
    openvpn_tun = held.front();
    std::vector<std::string> pushed;
    if (engines::openvpn_routes::pulls(config)) {
        auto log = co_await openvpn_log(openvpn_mgmt_password, pid);
        auto options = log ? engines::openvpn_routes::pushed_options(*log) : std::nullopt;
        if (!options) co_return std::unexpected(std::string("OpenVPN: what the server pushed could not be read"));
        pushed = std::move(*options);
    }
    auto routes = engines::openvpn_routes::plan(config, pushed, remote);
    if (!routes) co_return std::unexpected(routes.error());
    openvpn_routes = std::move(*routes);
    co_return platform::tunnel_routes::add(openvpn_routes, openvpn_tun->name);
}

}  // namespace corvane_service::tunnel
