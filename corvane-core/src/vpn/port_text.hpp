#pragma once
// Port numbers as configuration texts and share links write them.

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane_core::vpn {

// A decimal unsigned 16-bit number: an optional leading "+", then one or
// more digits and nothing else, at most 65535.
[[nodiscard]] std::optional<uint16_t> parse_port_text(std::string_view text);

}  // namespace corvane_core::vpn
