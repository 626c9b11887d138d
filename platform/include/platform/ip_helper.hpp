#pragma once
// Interface aliases and LUIDs (IP Helper).
//
// A LUID here carries the kernel's interface index in its NetLuidIndex bits
// (24 to 47), so the same interface gives the same LUID for as long as it
// exists. Resolution happens in the caller's network namespace.

#include <cstdint>
#include <expected>
#include <string_view>

namespace platform::ip_helper {

// ERROR_INVALID_PARAMETER, the status an alias that names no interface gives
// (also an empty alias or one too long to be an interface name).
inline constexpr uint32_t kAliasNotFound = 87;

[[nodiscard]] std::expected<uint64_t, uint32_t> convert_interface_alias_to_luid(std::string_view alias);

[[nodiscard]] uint64_t luid_from_index(unsigned index);

}  // namespace platform::ip_helper
