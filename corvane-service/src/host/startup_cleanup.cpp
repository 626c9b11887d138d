// Start-up clean-up: what a previous run left behind (a saved kill switch,
// the bridge, a WireGuard tunnel service, orphaned engines, a TUN device,
// recorded bypass routes) is dealt with under the tunnel-state lock, before
// the pipe is served. Every step stands alone: a failure is logged or
// ignored and the next step runs.

#include "host/startup_cleanup.hpp"

#include "common_names.hpp"

#include "common/json/decode.hpp"
#include "common/log.hpp"
#include "common/net.hpp"
#include "engines/engine_pid.hpp"
#include "engines/wintun.hpp"
#include "engines/wireguard_tunnel.hpp"
#include "exec/command_runner.hpp"
#include "guards/kill_switch/bridge.hpp"
#include "host/data_dir.hpp"
#include "host/route_record.hpp"
#include "platform/tunnel_routes.hpp"
#include "tunnel/vpn_handler.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace corvane_service::host {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "corvane_service::vpn_handler";
constexpr std::string_view kRouteTarget = "corvane_service::route_manager";
constexpr const char* kSavedStateFile = "kill_switch.json";
// Lets the system settle after a TUN device went away.
constexpr auto kAfterDeviceRemoval = std::chrono::seconds(2);

struct Orphan {
    fs::path tunnel::VpnHandler::*folder;
    const char* pid_file;
    const char* executable;
    const char* message;
    std::optional<engines::ExitGrace> ask_first;
};
constexpr Orphan kOrphans[] = {
    {&tunnel::VpnHandler::openvpn_dir, "openvpn.pid", "openvpn.exe", "Killed an orphaned OpenVPN process",
     engines::kOpenVpnExitGrace},
    {&tunnel::VpnHandler::xray_dir, "xray.pid", "xray.exe", "Killed an orphaned xray-core process", std::nullopt},
    {&tunnel::VpnHandler::xray_dir, "singbox.pid", "sing-box.exe", "Killed an orphaned sing-box process", std::nullopt},
};

[[nodiscard]] std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream content;
    content << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return content.str();
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

[[nodiscard]] json::Status read_address(json::Reader& r, net::Ipv4& out) {
    auto at = r.peek_position();
    auto text = r.read_string();
    if (!text) return std::unexpected(text.error());
    auto parsed = net::parse_ipv4_text(*text);
    if (!parsed) {
        return std::unexpected(
            r.error_at(at, "invalid value: " + json::describe_string(*text) + ", expected an IPv4 address"));
    }
    out = *parsed;
    return {};
}

// Step 2: a kill switch saved earlier in this boot is re-armed in its
// transition form before the bridge goes, so traffic never flows freely in
// between.
void restore_saved_kill_switch(tunnel::VpnHandler& handler, const guards::kill_switch::StateClock& clock) {
    const fs::path path = DataDir::path() / kSavedStateFile;
    auto content = read_file(path);
    if (!content) return;
    auto saved = decode_saved_kill_switch(*content);
    if (!saved) {
        logging::warn(kTarget, "Saved kill switch unreadable, dropping it: {}", saved.error());
        remove_quietly(path);
        return;
    }
    if (!saved->is_from_this_boot(clock)) {
        logging::info(kTarget, "Saved kill switch is from a previous boot, dropping it");
        remove_quietly(path);
        return;
    }
    handler.kill_switch_request =
        guards::kill_switch::KillSwitchRequest{saved->bypass_ips, saved->tunnel_interface, saved->allow_split_tunnel};
    handler.endpoint_ip = saved->endpoint_ip;
    handler.endpoint_port = saved->endpoint_port;
    guards::kill_switch::transition_policy(handler.kill_switch_facts());
    if (handler.kill_switch.is_active()) {
        logging::warn(kTarget,
                      "Kill switch re-armed after a service restart: traffic blocked until the app reconnects or turns "
                      "it off");
    }
    guards::kill_switch::save_state(handler.kill_switch_facts(), clock);
}

void remove_bridge() {
    if (auto removed = guards::kill_switch::remove_bridge(); !removed) {
        logging::error(kTarget, "Kill switch bridge could not be removed: {}", removed.error());
    }
}

// The tunnel's configuration goes with its service: it holds the private
// key, which a crashed run would otherwise leave on disk until the next
// connect overwrites it.
void remove_wireguard_tunnel_service(const tunnel::VpnHandler& handler) {
    engines::wireguard_tunnel::uninstall(*handler.runner, handler.service_folder, handler.wireguard_dir);
}

// The TUN device an orphaned sing-box of ours held when it was ended, when
// one was: the only device the clean-up may remove.
[[nodiscard]] std::optional<platform::tun_devices::Guid> kill_orphaned_engines(tunnel::VpnHandler& handler) {
    std::optional<platform::tun_devices::Guid> singbox_tun;
    for (const auto& orphan : kOrphans) {
        const fs::path pid_file = handler.*orphan.folder / orphan.pid_file;
        const bool singbox = std::string_view(orphan.executable) == "sing-box.exe";
        std::optional<platform::tun_devices::Guid> held;
        const auto note_device = [&](std::int32_t pid) { held = engines::held_tun(pid); };
        if (engines::EnginePid::check_and_kill(pid_file, orphan.executable, orphan.ask_first,
                                               singbox ? std::function<void(std::int32_t)>(note_device) : nullptr)) {
            logging::info(kTarget, "{}", orphan.message);
            if (singbox) singbox_tun = held;
        }
        remove_quietly(pid_file);
    }
    return singbox_tun;
}

void delete_recorded_routes(tunnel::VpnHandler& handler) {
    if (auto record = read_file(handler.routes.record_path())) {
        for (const auto& line : recorded_bypass_routes(*record)) {
            const auto& held = handler.routes.routes();
            if (std::find(held.begin(), held.end(), line) != held.end()) continue;
            handler.routes.delete_route(line);
            logging::info(kRouteTarget, "Removed a bypass route left by a previous run: {}", line);
        }
        handler.routes.record();
    }
    handler.routes.cleanup();
}

}  // namespace

std::expected<guards::kill_switch::SavedKillSwitch, std::string> decode_saved_kill_switch(std::string_view text) {
    guards::kill_switch::SavedKillSwitch saved;
    std::optional<std::string> tunnel_interface;
    const json::Field fields[] = {
        json::custom("bypass_ips", json::Presence::required,
                     [&](json::Reader& r) {
                         saved.bypass_ips.clear();
                         return r.read_array("a sequence", [&](std::size_t) {
                             net::Ipv4 address{};
                             if (auto s = read_address(r, address); !s) return s;
                             saved.bypass_ips.push_back(address);
                             return json::Status{};
                         });
                     }),
        json::required("allow_split_tunnel", saved.allow_split_tunnel),
        json::custom("tunnel_interface", json::Presence::required,
                     [&](json::Reader& r) { return json::read_into(r, tunnel_interface); }),
        json::custom("endpoint_ip", json::Presence::nullable,
                     [&](json::Reader& r) -> json::Status {
                         auto null = r.read_null();
                         if (!null) return std::unexpected(null.error());
                         if (*null) {
                             saved.endpoint_ip.reset();
                             return {};
                         }
                         net::Ipv4 address{};
                         if (auto s = read_address(r, address); !s) return s;
                         saved.endpoint_ip = address;
                         return {};
                     }),
        json::nullable("endpoint_port", saved.endpoint_port),
        json::required("boot_unix", saved.boot_unix),
    };
    auto done = json::read_document(
        text, [&](json::Reader& r) { return json::read_struct(r, "struct SavedKillSwitch", fields); });
    if (!done) return std::unexpected(done.error().text());
    saved.tunnel_interface = tunnel_interface.value_or("");
    return saved;
}

void cleanup_stale_state_at(tunnel::VpnHandler& handler, const guards::kill_switch::StateClock& clock) {
    logging::info(kTarget, "Cleaning up stale VPN state...");
    restore_saved_kill_switch(handler, clock);
    remove_bridge();
    remove_wireguard_tunnel_service(handler);
    if (engines::remove_wintun_device(*handler.runner, kill_orphaned_engines(handler))) {
        std::this_thread::sleep_for(kAfterDeviceRemoval);
    }
    delete_recorded_routes(handler);
    // An OpenVPN tunnel's routes past the tunnel outlive a crashed run; they
    // bear the tunnel's mark (those through its device went with it).
    platform::tunnel_routes::remove_all();
    logging::info(kTarget, "Stale cleanup done");
}

void DataDir::cleanup_stale_state(tunnel::VpnHandler& handler) {
    cleanup_stale_state_at(handler, guards::kill_switch::StateClock::now());
}

}  // namespace corvane_service::host
