#pragma once
// The three clocks the Parts read: wall time, a monotonic clock for
// deadlines, and time since boot (GetTickCount64 on Windows; here
// CLOCK_BOOTTIME, which keeps counting through suspend).

#include <chrono>
#include <string>

namespace platform::clock {

[[nodiscard]] std::chrono::system_clock::time_point wall_now();
[[nodiscard]] std::chrono::steady_clock::time_point monotonic_now();
[[nodiscard]] std::chrono::nanoseconds since_boot();
// Names this boot of the machine and no other (the kernel's random boot
// id); empty when it cannot be read.
[[nodiscard]] std::string boot_id();

}  // namespace platform::clock
