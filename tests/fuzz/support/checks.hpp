#pragma once
// What every fuzz target checks beyond "no crash": a finding prints what
// broke and aborts, which libFuzzer (and the corpus replay) reports as a
// failure with the input that caused it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/reader.hpp"

namespace fuzz {

[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
    std::fprintf(stderr, "fuzz property broken: %.*s\n", static_cast<int>(what.size()), what.data());
    if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
    std::abort();
}

inline void require(bool ok, std::string_view what, std::string_view detail = {}) {
    if (!ok) fail(what, detail);
}

inline std::string_view as_text(const uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Strict UTF-8 (RFC 3629), written here rather than taken from the code
// under test so that one fault cannot hide itself.
[[nodiscard]] inline bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t n = 0;
        char32_t c = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            n = 1, c = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            n = 2, c = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 3, c = b & 0x07;
        } else {
            return false;
        }
        if (i + n >= text.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto t = static_cast<unsigned char>(text[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            c = (c << 6) | (t & 0x3F);
        }
        if ((n == 2 && c < 0x800) || (n == 3 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

inline void require_utf8(std::string_view text, std::string_view what) { require(valid_utf8(text), what, text); }

// A position inside `input`: an existing line, and on it a column no
// further than the line's last byte (0 before its first one).
[[nodiscard]] inline bool position_inside(std::string_view input, corvane_common::json::Position at) {
    if (at.line == 0) return false;
    std::size_t start = 0;
    for (std::size_t line = 1; line < at.line; ++line) {
        const auto feed = input.find('\n', start);
        if (feed == std::string_view::npos) return false;
        start = feed + 1;
    }
    const auto end = input.find('\n', start);
    const std::size_t length = (end == std::string_view::npos ? input.size() : end) - start;
    return at.column <= length;
}

// The position an error text ends with, " at line L column C"; none when
// it names none.
[[nodiscard]] inline std::optional<corvane_common::json::Position> named_position(std::string_view text) {
    constexpr std::string_view kLine = " at line ";
    constexpr std::string_view kColumn = " column ";
    const auto at = text.rfind(kLine);
    if (at == std::string_view::npos) return std::nullopt;
    auto number = [](std::string_view digits) -> std::optional<std::size_t> {
        if (digits.empty() || digits.size() > 18) return std::nullopt;
        std::size_t value = 0;
        for (char d : digits) {
            if (d < '0' || d > '9') return std::nullopt;
            value = value * 10 + static_cast<std::size_t>(d - '0');
        }
        return value;
    };
    const auto rest = text.substr(at + kLine.size());
    const auto column_at = rest.find(kColumn);
    if (column_at == std::string_view::npos) return std::nullopt;
    auto line = number(rest.substr(0, column_at));
    auto column = number(rest.substr(column_at + kColumn.size()));
    if (!line || !column) return std::nullopt;
    return corvane_common::json::Position{*line, *column};
}

enum class Positioned { always, when_named };

// An error text of a reader of `input`: valid UTF-8, and the position it
// ends with (which `always` demands) lies inside the input.
inline void check_error_text(std::string_view input, std::string_view text, Positioned positioned) {
    require_utf8(text, "error text is not valid UTF-8");
    const auto at = named_position(text);
    if (!at) {
        require(positioned == Positioned::when_named, "error text names no position", text);
        return;
    }
    require(position_inside(input, *at), "error position outside the input", text);
}

inline void check_error(std::string_view input, const corvane_common::json::Error& error) {
    require_utf8(error.message, "error message is not valid UTF-8");
    require(position_inside(input, error.at), "error position outside the input", error.text());
    check_error_text(input, error.text(), Positioned::always);
}

}  // namespace fuzz
