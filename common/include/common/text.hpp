#pragma once
// Text helpers shared by both programs.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane_common::text {

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);
// The scalar value and length of the UTF-8 sequence that starts `bytes`;
// none when it is invalid (overlong forms, surrogates, past U+10FFFF).
[[nodiscard]] std::optional<std::pair<char32_t, size_t>> decode_utf8(std::string_view bytes);
// The Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t c);
// Appends the UTF-8 form of one Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);
// UTF-8 with every invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string from_utf8_lossy(std::string_view bytes);

// Byte-wise equality with ASCII letters compared without case.
[[nodiscard]] bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);
// A to Z lowered and every other byte as it is, whatever the locale: for
// words of a protocol, a file format or a command line.
[[nodiscard]] std::string ascii_lower(std::string_view text);

// Strips Unicode White_Space (not only ASCII blanks) from both ends.
[[nodiscard]] std::string_view trim(std::string_view text);

// Words separated by runs of Unicode White_Space.
[[nodiscard]] std::vector<std::string_view> split_white_space(std::string_view text);

// Cuts at line feeds, dropping a carriage return before each; a final line
// feed does not start an empty last line. Lines are not trimmed.
[[nodiscard]] std::vector<std::string_view> lines(std::string_view text);

// The quoted form of a path or text in log messages: between double quotes,
// backslash doubled, \" \t \r \n, other non-printable characters (the
// controls, and those `escape_controls` writes as \u{hex}) as \u{hex}.
[[nodiscard]] std::string quoted(std::string_view text);

// Whether the line feeds of a text are lines of its own (a log's lines) or
// bytes to escape (a one-line field).
enum class LineFeeds { kept, escaped };

// For showing outside text where a person or a terminal reads it (log
// records, error texts, the diagnostics report) without quotes around it: a
// carriage return, an escape sequence or a C1 control could rewrite what a
// terminal shows or start a line of its own, a line or paragraph separator
// starts one in many viewers, a direction control reorders what follows.
// So the carriage return is written "\r", a line feed that is not kept
// "\n", every other C0 control but the tab and DEL "\xNN", a byte that is
// not UTF-8 "\xNN" (a terminal may read 0x9B as a control), and a C1
// control, U+2028, U+2029, U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069, U+061C and U+FEFF "\u{hex}". Nothing else changes, the backslash
// neither: text that has been through it once passes unchanged, so a log
// line escaped where it is made and again where it is written or embedded
// reads the same.
[[nodiscard]] std::string escape_controls(std::string_view text, LineFeeds line_feeds);

// The start of outside text where a record quotes it: a text of at most
// `max_bytes` whole, a longer one cut to at most `max_bytes` (never inside a
// UTF-8 sequence) and followed by "… ({} more bytes)" with the count of
// what was left out. One request's text can then fill no log.
[[nodiscard]] std::string clip(std::string_view text, std::size_t max_bytes);

}  // namespace corvane_common::text
