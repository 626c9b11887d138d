#pragma once
// Per-process resource limits.

#include <cstdint>
#include <expected>
#include <string>

namespace platform::limits {

// Raises the soft limit on open files to the hard one; gives the new soft
// limit, or the system's error text.
[[nodiscard]] std::expected<uint64_t, std::string> raise_open_file_limit();

}  // namespace platform::limits
