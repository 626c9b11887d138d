#pragma once
// Masking of the diagnostics report: e-mail addresses and web tokens are
// replaced word by word before the text leaves the program.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_lib::diagnostics {

inline constexpr std::string_view kEmailMask = "<email>";
inline constexpr std::string_view kTokenMask = "<token>";
inline constexpr std::string_view kTokenMarker = "eyJ";
// More bytes than this from the marker to the end of the word make a token.
inline constexpr std::size_t kTokenThreshold = 20;

// The characters that may wrap a word without belonging to it: " ' ( ) , ; < > [ ] { }
[[nodiscard]] bool is_redaction_delimiter(char c);

// The masked forms of the words of one line (split at every U+0020), one
// at a time.
class RedactWords {
public:
    explicit RedactWords(std::string_view line) : rest_(line) {}
    [[nodiscard]] std::optional<std::string> next();

private:
    std::string_view rest_;
    bool done_ = false;
};

[[nodiscard]] std::string redact_word(std::string_view word);
// Every space stays where it was.
[[nodiscard]] std::string redact_line(std::string_view line);
// Line by line; carriage returns before line feeds and a final line feed go.
[[nodiscard]] std::string redact(std::string_view text);

}  // namespace corvane_lib::diagnostics
