/*
 * Small helpers that build the keys, names, status texts and address values the guards hand to the
 * filtering platform.
 */
#include "guards/filter_keys.hpp"

#include "common_names.hpp"

#include <fmt/format.h>

namespace corvane_service::guards {

namespace wfp {

Guid keys::bridge_filter_key(uint16_t index) {
    Guid g = Guid::from_ascii("VDNZNPTKBridg\0\0\0");
    g.bytes[13] = 0;
    // High byte first: index 258 ends the key in 01 02, so each 16-bit index gives a different
    // key.
    g.bytes[14] = static_cast<uint8_t>(index >> 8);
    g.bytes[15] = static_cast<uint8_t>(index & 0xFF);
    return g;
}

std::string display_name(std::string_view name) { return fmt::format("{}{}", kNamePrefix, name); }

int32_t signed_status(Status status) { return static_cast<int32_t>(status); }

std::string hex_status(Status status) { return fmt::format("{:#x}", status); }

uint32_t host_order(const net::Ipv4& a) {
    return uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | uint32_t(a[3]);
}

std::array<uint8_t, 16> ipv6_loopback() {
    std::array<uint8_t, 16> a{};
    a[15] = 1;
    return a;
}

}  // namespace wfp

}  // namespace corvane_service::guards
