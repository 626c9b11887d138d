// Bringing up the Xray tunnel: xray-core with its loopback SOCKS port, then
// sing-box with the TUN interface that carries the system's traffic to it.

#include "common_names.hpp"
#include "tunnel/tunnel_steps.hpp"
#include "tunnel/vpn_handler.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time_format.hpp"
#include "engines/engine_pid.hpp"
#include "engines/singbox_config.hpp"
#include "engines/tunnel_aliases.hpp"
#include "engines/wintun.hpp"
#include "engines/xray_config.hpp"
#include "engines/xray_config_validate.hpp"
#include "platform/atomic_file.hpp"
#include "platform/process.hpp"
#include "platform/tcp_listeners.hpp"
#include "platform/tun_devices.hpp"
#include "tunnel/netif.hpp"
#include "tunnel/redact_paths.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvane_service::tunnel {

namespace {

constexpr std::string_view kTarget = "corvane_service::vpn_handler";
constexpr uint16_t kDefaultSocksPort = 10808;
constexpr int kSocksRounds = 40;
constexpr auto kSocksPause = std::chrono::milliseconds(150);
constexpr int kTunRounds = 40;
constexpr auto kTunPause = std::chrono::milliseconds(500);
constexpr std::size_t kTailLines = 20;
// Each tail line is bounded so that the lines together stay inside a log
// record's own bound, which keeps a message's start: the last lines, which
// say why the engine stopped, are never the ones cut.
constexpr std::size_t kTailLineBytes = 160;
constexpr std::uint32_t kFileMode = 0600;

// An engine's log, opened before the start: one that cannot be opened (a
// folder of that name, say) is no reason to give the start up, and the
// stream goes to the null device instead.
[[nodiscard]] platform::process::Stdio log_stream(const std::filesystem::path& file, bool append = false) {
    auto opened = platform::process::Stdio::open_output(file, append);
    return opened ? std::move(*opened) : platform::process::Stdio::null();
}

// The last lines of an engine log, paths redacted; nothing when the file
// is missing, empty or not UTF-8.
void log_tail(const std::filesystem::path& file, std::string_view heading) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return;
    std::ostringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    if (text.empty() || !text::is_valid_utf8(text)) return;
    auto all = text::lines(text);
    const std::size_t first = all.size() > kTailLines ? all.size() - kTailLines : 0;
    std::string tail;
    for (std::size_t i = first; i < all.size(); ++i) {
        if (!tail.empty()) tail += '\n';
        tail += text::clip(redact_paths(std::string(all[i])), kTailLineBytes);
    }
    logging::error(kTarget, "{}\n{}", heading, tail);
}

[[nodiscard]] bool has_exited(const engines::EngineChild& child) {
    auto ended = child.process->try_wait();
    return ended && *ended;
}

// A connection to 127.0.0.1:port that xray-core itself accepts. A listener
// of another process would be handed the tunnel's traffic.
[[nodiscard]] bool socks_up(uint16_t port, std::int32_t xray_pid) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    asio::error_code ec;
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
    if (ec) return false;
    socket.close(ec);
    if (!platform::tcp_listeners::loopback_port_held_by(port, xray_pid)) {
        logging::warn(kTarget, "Port {} is held by another process", port);
        return false;
    }
    return true;
}

}  // namespace

asio::awaitable<ipc::ServiceResponse> VpnHandler::abort_xray(std::string message) {
    co_await stop_xray();
    co_return fail(std::move(message));
}

asio::awaitable<ipc::ServiceResponse> VpnHandler::connect_xray(std::string config_json, std::string xray_config_json) {
    if (cancel_sentinel().check()) {
        logging::info(kTarget, "Xray connect cancelled before start");
        cancel_flag->exchange(false);
        cancel_sentinel().clear();
        state = ipc::ConnectionState::disconnected;
        co_return status();
    }
    state = ipc::ConnectionState::connecting;
    protocol = ipc::TunnelProtocol::xray;
    error_message.reset();
    cancel_flag->exchange(false);
    cancel_sentinel().clear();

    if (auto checked = engines::xray_config::validate(xray_config_json); !checked) co_return fail(checked.error());
    auto xray = engines::locate_xray(service_folder);
    if (!xray) co_return fail(xray.error());
    if (!*xray) co_return fail(engines::engine_missing_text("xray.exe"));
    const auto xray_config_path = xray_dir / "xray-config.json";
    if (auto written = platform::atomic_file::write_replacing(xray_config_path, xray_config_json, kFileMode);
        !written) {
        co_return fail(fmt::format("Failed to write xray config: {}", written.error().message));
    }

    uint16_t socks_port = kDefaultSocksPort;
    if (auto read = nlohmann::json::parse(xray_config_json, nullptr, false); !read.is_discarded()) {
        socks_port = engines::xray_config::socks_port(read).value_or(kDefaultSocksPort);
    }

    if (auto server = engines::xray_config::server_endpoint(xray_config_json); !server) {
        logging::warn(kTarget, "Could not extract xray endpoint address for bypass route");
    } else if (auto gateway = routes.default_gateway(); !gateway) {
        logging::warn(kTarget, "No default gateway found — endpoint bypass route skipped");
    } else if (auto added = routes.add_route(*server, *gateway); !added) {
        logging::warn(kTarget, "Endpoint bypass route failed ({} via {}): {}", *server, *gateway, added.error());
    }

    const auto xray_log = xray_dir / "xray.log";
    platform::process::SpawnOptions xray_options;
    xray_options.program = **xray;
    xray_options.args = {"run", "-c", xray_config_path.string()};
    xray_options.stdin_stream = platform::process::Stdio::null();
    xray_options.stdout_stream = log_stream(xray_log);
    xray_options.stderr_stream = log_stream(xray_log, true);
    auto xray_started = platform::process::spawn(xray_options);
    xray_options = {};  // the child has its own copies of the log descriptors
    if (!xray_started) co_return fail(fmt::format("Failed to start xray-core: {}", xray_started.error().text));
    const auto xray_pid = xray_started->pid();
    (void)platform::atomic_file::write_replacing(xray_dir / "xray.pid",
                                                 engines::EnginePid::record(xray_started->process()), kFileMode);
    xray_child = engines::EngineChild{std::make_shared<platform::process::Child>(std::move(*xray_started))};
    logging::info(kTarget, "xray-core process started (PID {})", xray_pid);

    bool socks = false;
    for (int round = 0; round < kSocksRounds; ++round) {
        if (cancel_sentinel().check()) co_return co_await handle_disconnect();
        if (xray_child && has_exited(*xray_child)) break;
        if (socks_up(socks_port, xray_pid)) {
            socks = true;
            break;
        }
        co_await pause(kSocksPause);
    }
    if (!socks) {
        log_tail(xray_log, "xray-core log (tail):");
        co_return co_await abort_xray("xray-core SOCKS did not come up");
    }

    if (auto checked = engines::singbox_config::validate(config_json); !checked) {
        co_return co_await abort_xray(checked.error());
    }
    const auto singbox_config_path = xray_dir / "config.json";
    if (auto written = platform::atomic_file::write_replacing(singbox_config_path, config_json, kFileMode); !written) {
        co_return co_await abort_xray(fmt::format("Failed to write sing-box config: {}", written.error().message));
    }
    auto sing_box = engines::locate_sing_box(service_folder);
    if (!sing_box) co_return co_await abort_xray(sing_box.error());
    if (!*sing_box) co_return co_await abort_xray(engines::engine_missing_text("sing-box.exe"));
    auto wintun = engines::locate_wintun(service_folder);
    if (!wintun) co_return co_await abort_xray(wintun.error());
    if (!*wintun) co_return co_await abort_xray(engines::engine_missing_text("wintun.dll"));

    // A device of the tunnel's name that is there before sing-box starts is
    // someone else's: sing-box would attach to it or fail on it, and the
    // teardown must never take it for ours.
    if (platform::tun_devices::interface_guid(std::string(engines::kXrayTunAlias))) {
        co_return co_await abort_xray(
            fmt::format("TUN interface {} already exists and is not this tunnel's", engines::kXrayTunAlias));
    }

    const auto singbox_log = xray_dir / "sing-box.log";
    platform::process::SpawnOptions singbox_options;
    singbox_options.program = **sing_box;
    singbox_options.args = {"run", "-c", singbox_config_path.string()};
    singbox_options.working_dir = **wintun;
    singbox_options.stdin_stream = platform::process::Stdio::null();
    singbox_options.stdout_stream = platform::process::Stdio::null();
    singbox_options.stderr_stream = log_stream(singbox_log);
    // So that the kill switch's split-tunnel permit can name its traffic.
    singbox_options.app_id_group = true;
    auto singbox_started = platform::process::spawn(singbox_options);
    singbox_options = {};
    if (!singbox_started) {
        co_return co_await abort_xray(fmt::format("Failed to start sing-box: {}", singbox_started.error().text));
    }
    const auto singbox_pid = singbox_started->pid();
    if (!singbox_started->in_app_id_group()) {
        logging::warn(kTarget,
                      "sing-box runs outside a control group of its own: a kill switch will block its traffic");
    }
    (void)platform::atomic_file::write_replacing(xray_dir / "singbox.pid",
                                                 engines::EnginePid::record(singbox_started->process()), kFileMode);
    singbox_child = engines::EngineChild{std::make_shared<platform::process::Child>(std::move(*singbox_started))};
    logging::info(kTarget, "sing-box process started (PID {})", singbox_pid);

    for (int round = 0; round < kTunRounds; ++round) {
        co_await pause(kTunPause);
        if (cancel_sentinel().check()) {
            logging::info(kTarget, "sing-box connect cancelled by user");
            co_return co_await handle_disconnect();
        }
        // Only the device sing-box itself holds is the tunnel: another of
        // that name (made after the start) is not, nor is one sing-box made
        // under a name of the document's own.
        if (auto device = engines::held_tun(singbox_pid); device && netif::query_interface(engines::kXrayTunAlias)) {
            singbox_tun = device;
            state = ipc::ConnectionState::connected;
            connected_since = text::rfc3339_utc(wall_now());
            if (auto on = ipv6_guard.enable(); !on) {
                logging::warn(kTarget, "Failed to enable IPv6 guard: {}", on.error());
            }
            logging::info(kTarget, "sing-box TUN connected");
            co_return status();
        }
    }

    if (singbox_child) {
        auto child = *std::exchange(singbox_child, std::nullopt);
        auto ended = child.process->try_wait();
        if (!ended) {
            logging::error(kTarget, "Failed to check sing-box status: {}", ended.error().text);
        } else if (*ended) {
            logging::error(kTarget, "sing-box exited early with status: exit code: {}", **ended);
        } else {
            logging::error(kTarget, "sing-box is running but TUN interface not found");
        }
        auto stop = engines::process::wait_blocking(std::move(child));
        (void)co_await std::move(stop);
    }
    log_tail(singbox_log, "sing-box log (tail):");
    remove_quietly(singbox_log);
    remove_quietly(singbox_config_path);
    co_return co_await abort_xray("sing-box TUN did not come up within 20 seconds");
}

}  // namespace corvane_service::tunnel
