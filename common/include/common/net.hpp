#pragma once
// IPv4 and IPv6 address texts.

#include "platform/resolver.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_common::net {

using Ipv4 = std::array<uint8_t, 4>;

// The one address rule of the system: at most 15 characters, the whole text
// four decimal numbers 0..255 separated by dots, no signs, blanks or leading
// zeros (a lone 0 is fine).
[[nodiscard]] std::optional<Ipv4> parse_ipv4_text(std::string_view text);
[[nodiscard]] inline bool is_ipv4_text(std::string_view text) { return parse_ipv4_text(text).has_value(); }
[[nodiscard]] std::string ipv4_text(const Ipv4& address);

using Ipv6 = std::array<uint16_t, 8>;  // the eight groups, most significant first

// A bare IPv6 address (RFC 4291 section 2.2): groups of one to four hex
// digits, at most one "::" standing for one or more zero groups, a dotted
// IPv4 address (by the rule above) allowed in place of the last two groups.
// No brackets, zone or prefix length.
[[nodiscard]] std::optional<Ipv6> parse_ipv6_text(std::string_view text);
// The RFC 5952 form: lower case, no leading zeros, the first longest run of
// two or more zero groups as "::", an IPv4-mapped address as ::ffff:a.b.c.d.
[[nodiscard]] std::string ipv6_text(const Ipv6& address);

// The dotted text of the first IPv4 address among resolver results (in the
// resolver's order; IPv6 entries skipped), or nothing.
[[nodiscard]] std::optional<std::string> first_ipv4_text(const std::vector<platform::resolver::Address>& addresses);

// An address text by the rule above as it is; anything else goes to the
// system resolver with `port` and the first IPv4 answer wins. Blocks.
[[nodiscard]] std::optional<Ipv4> resolve_ipv4(std::string_view host, uint16_t port);

}  // namespace corvane_common::net
