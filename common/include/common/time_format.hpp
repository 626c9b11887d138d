#pragma once
// RFC 3339 time stamps in UTC.

#include <chrono>
#include <string>

namespace corvane_common::text {

// "2025-03-01T08:15:02.120+00:00": a fraction of 3, 6 or 9 digits only when
// the sub-second part is not zero, the offset always "+00:00". This is the
// form of every time stamp that leaves the service.
[[nodiscard]] std::string rfc3339_utc(std::chrono::system_clock::time_point time);

// "2025-03-01T08:15:02Z": whole seconds, for log lines.
[[nodiscard]] std::string rfc3339_seconds_z(std::chrono::system_clock::time_point time);

}  // namespace corvane_common::text
