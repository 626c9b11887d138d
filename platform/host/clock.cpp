/*
 * Reads the wall clock, the steady clock, the time since boot and the kernel's boot id afresh on
 * each call.
 */
#include "platform/clock.hpp"

#include <ctime>
#include <fstream>

namespace platform::clock {

namespace {
constexpr const char* kBootIdFile = "/proc/sys/kernel/random/boot_id";
}  // namespace

std::chrono::system_clock::time_point wall_now() { return std::chrono::system_clock::now(); }

std::chrono::steady_clock::time_point monotonic_now() { return std::chrono::steady_clock::now(); }

// `CLOCK_BOOTTIME` also counts the time the machine was suspended.
std::chrono::nanoseconds since_boot() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Empty when the file cannot be read.
std::string boot_id() {
    std::ifstream in(kBootIdFile);
    std::string id;
    std::getline(in, id);
    return id;
}

}  // namespace platform::clock
