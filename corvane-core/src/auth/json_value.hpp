#pragma once
// Answer bodies that are passed on as JSON values without a record of
// their own (the confirmation e-mail, the version information, Google's
// token answer), and the JSON bodies the account calls send.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace corvane_core::auth {

// One well-formed JSON value with nothing but white space around it, nested
// no deeper than the shared reader allows (a hostile body cannot exhaust
// the stack of whoever later walks or writes the value). The failure is
// the reader's text, "{message} at line {L} column {C}".
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_json_value(std::string_view body);

// Compact JSON, the members of every object in ascending byte order of
// their names; text that is not valid UTF-8 is written with U+FFFD.
[[nodiscard]] std::string compact_sorted_json(const nlohmann::json& value);

}  // namespace corvane_core::auth
