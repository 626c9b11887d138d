#pragma once
// IPv4 address texts.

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
std::optional<Ipv4> parse_ipv4_text(std::string_view text);
inline bool is_ipv4_text(std::string_view text) { return parse_ipv4_text(text).has_value(); }
std::string ipv4_text(const Ipv4& address);

// The dotted text of the first IPv4 address among resolver results (in the
// resolver's order; IPv6 entries skipped), or nothing.
std::optional<std::string> first_ipv4_text(const std::vector<platform::resolver::Address>& addresses);

}  // namespace corvane_common::net
