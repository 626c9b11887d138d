#pragma once
// The system random generator.

#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace platform::random {

// Fills `out` completely or fails with the system's error text and code,
// "... (os error N)".
[[nodiscard]] std::expected<void, std::string> fill(std::span<std::byte> out);

}  // namespace platform::random
