#pragma once
// Reading back the RFC 3339 time stamps the service writes
// (`connected_since`).

#include "common_names.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane_service::tunnel {

// Whole Unix seconds (the fraction dropped) of "YYYY-MM-DDTHH:MM:SS[.f]"
// followed by "Z" or an offset "+HH:MM"/"-HH:MM"; none for anything else.
[[nodiscard]] std::optional<int64_t> parse_rfc3339_unix(std::string_view text);

}  // namespace corvane_service::tunnel
