/*
 * Turns the kill switch request and endpoint into JSON and tells whether a saved record belongs to
 * the current boot. Wall time minus uptime gives the boot moment, which holds steady until a
 * restart or a clock change. boot_unix_at() computes it for saving; is_from_this_boot() checks it
 * against later clock readings.
 */
#include "guards/kill_switch/saved_state.hpp"

#include "common_names.hpp"

#include "common/json/writer.hpp"
#include "common/text.hpp"
#include "platform/clock.hpp"

namespace corvane_service::guards::kill_switch {

namespace {

constexpr auto kSameBootTolerance = std::chrono::seconds(120);

[[nodiscard]] int64_t seconds_since_boot(const StateClock& clock) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.since_boot).count();
}

[[nodiscard]] std::optional<int64_t> unix_now(const StateClock& clock) {
    auto since_epoch = clock.wall.time_since_epoch();
    // Tested before the cast, which truncates toward zero: half a second before 1970 would
    // otherwise pass as 0.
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
    // 128 bits, because boot_unix may hold any 64-bit value and the sum could overflow. With
    // 999600 saved, wall 1000500 and uptime 900 give 0; after a reboot, uptime 30 gives 870,
    // beyond the tolerance.
    __int128 diff = __int128(*now) - (__int128(boot_unix) + seconds_since_boot(clock));
    if (diff < 0) diff = -diff;
    return diff <= kSameBootTolerance.count();
}

std::expected<std::string, std::string> SavedKillSwitch::encode() const {
    if (!text::is_valid_utf8(tunnel_interface))
        return std::unexpected(std::string("tunnel_interface is not valid UTF-8"));
    json::Writer w;
    w.begin_object();
    w.key("bypass_ips").begin_array();
    for (const auto& ip : bypass_ips) w.value(net::ipv4_text(ip));
    w.end_array();
    w.member("allow_split_tunnel", allow_split_tunnel);
    w.member("tunnel_interface", tunnel_interface);
    // Without an address the key is still written, as null.
    if (endpoint_ip)
        w.member("endpoint_ip", net::ipv4_text(*endpoint_ip));
    else
        w.key("endpoint_ip").null();
    w.member("endpoint_port", endpoint_port);
    w.member("boot_unix", boot_unix);
    w.end_object();
    return w.take();
}

}  // namespace corvane_service::guards::kill_switch
