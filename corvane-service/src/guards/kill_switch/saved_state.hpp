#pragma once
// `kill_switch.json`: the request and the endpoint, with the moment the
// machine booted, so that only a start in the same boot re-arms it.

#include "common/net.hpp"
#include "common_names.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace corvane_service::guards::kill_switch {

// The two clocks the saved state is computed from.
struct StateClock {
    std::chrono::system_clock::time_point wall;
    std::chrono::nanoseconds since_boot;
    [[nodiscard]] static StateClock now();
};

struct SavedKillSwitch {
    std::vector<net::Ipv4> bypass_ips;
    bool allow_split_tunnel = false;
    std::string tunnel_interface;
    std::optional<net::Ipv4> endpoint_ip;
    std::optional<uint16_t> endpoint_port;
    int64_t boot_unix = 0;

    // Whole seconds since 1970 minus whole seconds since boot; none before 1970.
    [[nodiscard]] static std::optional<int64_t> boot_unix_at(const StateClock& clock);
    // Compact JSON, members in the file's order; fails on text that is not UTF-8.
    [[nodiscard]] std::expected<std::string, std::string> encode() const;
    // Same boot: the boot moments differ by at most 120 s (a clock before
    // 1970 means another boot).
    [[nodiscard]] bool is_from_this_boot(const StateClock& clock) const;
    bool operator==(const SavedKillSwitch&) const = default;
};

}  // namespace corvane_service::guards::kill_switch
