#pragma once
// Lower-casing that reads the same on every machine. Never the process's
// locale: under a Turkish one "I" lowers to a dotless "ı", and a test for
// "invalid" or "wireguard" would then decide differently there.

#include <string>
#include <string_view>

namespace corvane_common::text {

// The full Unicode lower-case mapping of the root locale, special casings
// included ("İ" becomes "i" followed by U+0307, "ẞ" becomes "ß"); ASCII
// input folds A to Z and nothing else. Invalid UTF-8 comes out as U+FFFD.
[[nodiscard]] std::string unicode_lower(std::string_view text);

}  // namespace corvane_common::text
