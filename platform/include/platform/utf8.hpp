#pragma once
// UTF-8 decoding for the layer's own checks (names and texts the system
// takes as UTF-16). The shared text helpers build on the same rule.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform::utf8 {

// The scalar value and length of the UTF-8 sequence that starts `bytes`;
// none when it is invalid (overlong forms, surrogates, past U+10FFFF).
[[nodiscard]] std::optional<std::pair<char32_t, std::size_t>> decode(std::string_view bytes);
[[nodiscard]] bool is_valid(std::string_view bytes);
// The text with each maximal prefix of an invalid sequence that could still
// start a valid one replaced by one U+FFFD, as the usual lossy decoders do.
[[nodiscard]] std::string lossy(std::string_view bytes);

}  // namespace platform::utf8
