// `kill_switch.json`: written while the kill switch is on with a request,
// deleted otherwise.

#include "common_names.hpp"
#include "common/json/writer.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "guards/kill_switch/kill_switch.hpp"
#include "platform/atomic_file.hpp"
#include "platform/clock.hpp"
#include "tunnel/vpn_handler.hpp"


namespace corvane_service::guards::kill_switch {

namespace {

constexpr std::string_view kTarget = "corvane_service::vpn_handler";
constexpr auto kSameBootTolerance = std::chrono::seconds(120);
constexpr std::uint32_t kStateFileMode = 0600;

int64_t seconds_since_boot(const StateClock& clock) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.since_boot).count();
}

std::optional<int64_t> unix_now(const StateClock& clock) {
    auto since_epoch = clock.wall.time_since_epoch();
    if (since_epoch < decltype(since_epoch)::zero()) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

}  // namespace

StateClock StateClock::now() { return {platform::clock::wall_now(), platform::clock::since_boot()}; }

std::optional<int64_t> SavedKillSwitch::boot_unix_at(const StateClock& clock) {
    auto now = unix_now(clock);
    if (!now) return std::nullopt;
    return *now - seconds_since_boot(clock);
}

bool SavedKillSwitch::is_from_this_boot(const StateClock& clock) const {
    auto now = unix_now(clock);
    if (!now) return false;
    __int128 diff = __int128(*now) - (__int128(boot_unix) + seconds_since_boot(clock));
    if (diff < 0) diff = -diff;
    return diff <= kSameBootTolerance.count();
}

std::expected<std::string, std::string> SavedKillSwitch::encode() const {
    if (!text::is_valid_utf8(tunnel_interface)) return std::unexpected(std::string("tunnel_interface is not valid UTF-8"));
    json::Writer w;
    w.begin_object();
    w.key("bypass_ips").begin_array();
    for (const auto& ip : bypass_ips) w.value(net::ipv4_text(ip));
    w.end_array();
    w.member("allow_split_tunnel", allow_split_tunnel);
    w.member("tunnel_interface", tunnel_interface);
    if (endpoint_ip) w.member("endpoint_ip", net::ipv4_text(*endpoint_ip));
    else w.key("endpoint_ip").null();
    w.member("endpoint_port", endpoint_port);
    w.member("boot_unix", boot_unix);
    w.end_object();
    return w.take();
}

void KillSwitch::save_state(tunnel::VpnHandler& handler) { save_state(handler, StateClock::now()); }

void KillSwitch::save_state(tunnel::VpnHandler& handler, const StateClock& clock) {
    const auto path = handler.kill_switch_state_path();
    auto boot_unix = SavedKillSwitch::boot_unix_at(clock);
    if (!handler.kill_switch_request || !handler.kill_switch.is_active() || !boot_unix) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        return;
    }
    const auto& req = *handler.kill_switch_request;
    SavedKillSwitch saved{req.bypass_ips,         req.allow_split_tunnel, req.tunnel_interface,
                          handler.endpoint_ip,    handler.endpoint_port,  *boot_unix};
    auto encoded = saved.encode();
    if (!encoded) {
        logging::warn(kTarget, "Could not encode the kill switch state: {}", encoded.error());
        return;
    }
    if (auto written = platform::atomic_file::write_replacing(path, *encoded, kStateFileMode); !written)
        logging::warn(kTarget, "Could not save the kill switch state: {}", written.error().message);
}

}  // namespace corvane_service::guards::kill_switch
