#pragma once
// Decoding values that arrive already parsed (command arguments from the
// front end) by the same rules and texts as decoding text: the value's
// compact text goes through json::Reader, and the error keeps the message
// without a position, since a parsed value has none.

#include <nlohmann/json.hpp>

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/json/decode.hpp"

namespace corvane_common::json {

// The compact text of `value`; text that is not UTF-8 has U+FFFD in its place.
[[nodiscard]] std::string compact_text(const nlohmann::json& value);

// Runs `read` over the compact text of `value`, which must consume exactly
// that one value. Gives what `read` gives, or the bare message of its error.
template <class F>
[[nodiscard]] auto decode_value(const nlohmann::json& value, F&& read)
    -> std::expected<typename decltype(read(std::declval<Reader&>()))::value_type, std::string> {
    const std::string text = compact_text(value);
    auto result = read_document(text, std::forward<F>(read));
    if (!result) return std::unexpected(std::move(result.error().message));
    if constexpr (std::is_void_v<typename decltype(result)::value_type>)
        return {};
    else
        return std::move(*result);
}

// A unit enumeration as a parsed value gives it: the name as a string, or
// an object of exactly one member named so and holding null. Another member
// count is "invalid value: map, expected map with a single key"; another
// kind "invalid type: ..., expected string or map".
[[nodiscard]] Result<std::size_t> read_unit_enum_value(Reader& r, std::span<const std::string_view> names);

}  // namespace corvane_common::json
