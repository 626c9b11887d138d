// The engine-specific steps of the teardown and of the supervision.

#include "common_names.hpp"
#include "tunnel/tunnel_steps.hpp"
#include "tunnel/vpn_handler.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "engines/engine_pid.hpp"
#include "engines/openvpn_files.hpp"
#include "engines/openvpn_management.hpp"
#include "engines/tunnel_aliases.hpp"
#include "engines/wintun.hpp"
#include "engines/wireguard_tunnel.hpp"
#include "platform/process.hpp"
#include "platform/tun_devices.hpp"
#include "platform/tunnel_routes.hpp"
#include "tunnel/netif.hpp"
#include "tunnel/rfc3339_parse.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

namespace corvane_service::tunnel {

namespace {

constexpr std::string_view kTarget = "corvane_service::vpn_handler";
constexpr uint64_t kTaskkillLimitSeconds = 10;
constexpr auto kSingboxExitGrace = std::chrono::seconds(2);
constexpr auto kSingboxExitPoll = std::chrono::milliseconds(100);

}  // namespace

// OpenVPN is asked to exit before it is ended by force, so that it can tell
// the server. The tunnel's routes are the service's: they go after it, by
// their mark.
asio::awaitable<void> VpnHandler::stop_openvpn() {
    if (openvpn_child) {
        auto stop =
            engines::process::wait_blocking(*std::exchange(openvpn_child, std::nullopt), engines::kOpenVpnExitGrace);
        (void)co_await std::move(stop);
    }
    platform::tunnel_routes::remove_all();
    openvpn_routes.clear();
    openvpn_route_trouble.clear();
    openvpn_tun.reset();
    for (const char* name :
         {engines::openvpn_files::kConfig, engines::openvpn_files::kPassword, engines::openvpn_files::kPid}) {
        std::error_code ignored;
        std::filesystem::remove(openvpn_dir / name, ignored);
    }
}

asio::awaitable<void> VpnHandler::stop_xray() {
    if (xray_child) {
        auto stop = engines::process::wait_blocking(*std::exchange(xray_child, std::nullopt));
        (void)co_await std::move(stop);
    }
    (void)engines::EnginePid::check_and_kill(xray_dir / "xray.pid", "xray.exe");
    remove_quietly(xray_dir / "xray.pid");
    remove_quietly(xray_dir / "xray-config.json");
}

asio::awaitable<bool> VpnHandler::stop_singbox() {
    co_await stop_xray();
    if (singbox_child) {
        auto child = *std::exchange(singbox_child, std::nullopt);
        // A start given up (cancelled, or out of time) recorded no device:
        // one this sing-box holds is ours all the same, and is noted before
        // it ends, as a Wintun adapter outlives its process.
        if (!singbox_tun) singbox_tun = engines::held_tun(child.process->pid());
        // Asked first, so sing-box can remove its interface itself.
        (void)runner->run_with_timeout(exec::Command{"taskkill", {"/PID", std::to_string(child.process->pid())}},
                                       kTaskkillLimitSeconds);
        const auto asked = std::chrono::steady_clock::now();
        for (;;) {
            auto ended = child.process->try_wait();
            if (ended && *ended) break;
            if (!ended || std::chrono::steady_clock::now() - asked >= kSingboxExitGrace) {
                auto stop = engines::process::wait_blocking(std::move(child));
                (void)co_await std::move(stop);
                break;
            }
            co_await pause(kSingboxExitPoll);
        }
    }
    (void)engines::EnginePid::check_and_kill(xray_dir / "singbox.pid", "sing-box.exe");
    const bool removed = engines::remove_wintun_device(*runner, std::exchange(singbox_tun, std::nullopt));
    for (const char* name : {"config.json", "sing-box.log", "singbox.pid"}) remove_quietly(xray_dir / name);
    logging::info(kTarget, "sing-box disconnected");
    co_return removed;
}

namespace {

// A handshake this old means the peer stopped answering; the staleness
// must last a while before the tunnel counts as lost.
constexpr uint64_t kStaleHandshakeSeconds = 241;
constexpr auto kStaleFor = std::chrono::seconds(25);
constexpr auto kOpenVpnReconnectLimit = std::chrono::seconds(60);

[[nodiscard]] bool has_ended(const std::optional<engines::EngineChild>& child) {
    return child && child->process && child->process->process().has_exited();
}

// Whole seconds since `connected_since` (RFC 3339 as the service writes
// it); 0 when absent or unreadable, never below 0.
[[nodiscard]] uint64_t seconds_connected(const std::optional<std::string>& connected_since, int64_t now_unix) {
    if (!connected_since) return 0;
    auto since = parse_rfc3339_unix(*connected_since);
    if (!since || *since >= now_unix) return 0;
    return static_cast<uint64_t>(now_unix - *since);
}

}  // namespace

std::optional<std::string> VpnHandler::wireguard_loss_reason() {
    if (!wireguard_running()) return "the WireGuard tunnel service stopped";
    auto handshakes = engines::wireguard_tunnel::latest_handshakes(*runner, service_folder);
    const auto now_unix = std::chrono::duration_cast<std::chrono::seconds>(wall_now().time_since_epoch()).count();
    if (!handshakes || now_unix < 0) {
        handshake_stale_since.reset();
        return std::nullopt;
    }
    uint64_t newest = 0;
    for (auto line : text::lines(*handshakes)) {
        if (auto at = engines::wireguard_tunnel::parse_handshake_line(line)) newest = std::max(newest, *at);
    }
    const auto now = static_cast<uint64_t>(now_unix);
    const uint64_t age = newest == 0 ? seconds_connected(connected_since, now_unix) : (newest < now ? now - newest : 0);
    if (age < kStaleHandshakeSeconds) {
        handshake_stale_since.reset();
        return std::nullopt;
    }
    const auto steady = steady_now();
    if (!handshake_stale_since) {
        handshake_stale_since = steady;
        return std::nullopt;
    }
    if (steady - *handshake_stale_since < kStaleFor) return std::nullopt;
    return fmt::format("no WireGuard handshake for {} s", age);
}

std::optional<std::string> VpnHandler::openvpn_loss_reason() {
    if (has_ended(openvpn_child)) return "OpenVPN exited";
    // The device the connect found, by its name and index: one OpenVPN
    // opened anew (a restart inside that changed the tunnel) has none of the
    // tunnel's routes.
    if (openvpn_tun && platform::tun_devices::interface_guid(openvpn_tun->name) == openvpn_tun->guid) {
        tun_missing = false;
        // A route past the tunnel goes with its link: made again by the way
        // out there is now, the tunnel can resume once the network is back.
        // Those into the tunnel go only with its device.
        auto again = platform::tunnel_routes::add_missing_past_tunnel(openvpn_routes, openvpn_tun->name);
        const std::string trouble = again ? std::string() : again.error();
        if (trouble != std::exchange(openvpn_route_trouble, trouble) && !trouble.empty()) {
            logging::warn(kTarget, "OpenVPN routes: {}", trouble);
        }
        return std::nullopt;
    }
    if (!tun_missing) {
        tun_missing = true;
        return std::nullopt;
    }
    return "the TUN interface disappeared";
}

// With its device kept across a restart inside, OpenVPN may retry for ever
// (at an address of another remote, say, that the routes send into the
// tunnel): a tunnel that has not come back within the bound is lost.
asio::awaitable<std::optional<std::string>> VpnHandler::openvpn_reconnect_loss_reason() {
    if (!openvpn_child) co_return std::nullopt;
    const auto answer = co_await openvpn_state(openvpn_mgmt_password, openvpn_child->process->pid());
    if (answer.up) {
        openvpn_down_since.reset();
        co_return std::nullopt;
    }
    // No answer says nothing of the tunnel: the one management client
    // OpenVPN serves may be another user's.
    if (!answer.replied) co_return std::nullopt;
    const auto now = steady_now();
    if (!openvpn_down_since) openvpn_down_since = now;
    if (now - *openvpn_down_since < kOpenVpnReconnectLimit) co_return std::nullopt;
    co_return fmt::format("OpenVPN did not reconnect within {} s", kOpenVpnReconnectLimit.count());
}

std::optional<std::string> VpnHandler::xray_loss_reason() {
    if (has_ended(singbox_child)) return "sing-box exited";
    if (has_ended(xray_child)) return "xray-core exited";
    // Ours only while the alias still names the device sing-box brought up.
    const auto named = platform::tun_devices::interface_guid(std::string(engines::kXrayTunAlias));
    if (named && named == singbox_tun && netif::query_interface(engines::kXrayTunAlias)) {
        tun_missing = false;
        return std::nullopt;
    }
    if (!tun_missing) {
        tun_missing = true;
        return std::nullopt;
    }
    return "the TUN interface disappeared";
}

}  // namespace corvane_service::tunnel
