#pragma once
// The three clocks the Parts read: wall time, a monotonic clock for
// deadlines, and time since boot (GetTickCount64 on Windows; here
// CLOCK_BOOTTIME, which keeps counting through suspend).

#include <chrono>

namespace platform::clock {

[[nodiscard]] std::chrono::system_clock::time_point wall_now();
[[nodiscard]] std::chrono::steady_clock::time_point monotonic_now();
[[nodiscard]] std::chrono::nanoseconds since_boot();

}  // namespace platform::clock
