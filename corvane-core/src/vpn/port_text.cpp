/*
 * Builds a port number digit by digit, giving nothing when the text does not fit.
 */
#include "vpn/port_text.hpp"

namespace corvane_core::vpn {

std::optional<uint16_t> parse_port_text(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Tested after each digit, so value peaks at 655359 and cannot wrap.
        if (value > UINT16_MAX) return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

}  // namespace corvane_core::vpn
