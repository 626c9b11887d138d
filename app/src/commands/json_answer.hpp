#pragma once
// Back-end documents passed on to the front end uninterpreted.

#include <nlohmann/json.hpp>

#include <string>

namespace corvane_lib::commands {

// Compact, object members in ascending byte order of their keys; text that
// is not UTF-8 has U+FFFD in its place.
[[nodiscard]] inline std::string compact_sorted(const nlohmann::json& value) {
    // nlohmann::json keeps its members in a std::map: sorted byte by byte.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace corvane_lib::commands
