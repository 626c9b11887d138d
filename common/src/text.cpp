#include "common/text.hpp"

#include "platform/utf8.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace corvane_common::text {
namespace {

constexpr std::size_t kLongestUtf8SequenceBytes = 4;

[[nodiscard]] char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Code points past ASCII that a reader or a terminal takes for more than a
// character: the C1 controls, the line and paragraph separators (a line
// break to many viewers), the direction marks, embeddings, overrides and
// isolates (they reorder what follows them on screen) and the byte order
// mark (invisible mid-text).
[[nodiscard]] bool misleads_past_ascii(char32_t c) {
    return (c >= 0x80 && c < 0xA0) || c == 0x061C || c == 0x200E || c == 0x200F || c == 0x2028 || c == 0x2029 ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

void append_code_point_escape(std::string& out, char32_t c) {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
}

}  // namespace

std::optional<std::pair<char32_t, size_t>> decode_utf8(std::string_view s) { return platform::utf8::decode(s); }

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_valid_utf8(std::string_view bytes) { return platform::utf8::is_valid(bytes); }

std::string from_utf8_lossy(std::string_view bytes) { return platform::utf8::lossy(bytes); }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
    }
    return true;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower_char(c);
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty()) {
        auto d = decode_utf8(s);
        if (!d || !is_white_space(d->first)) break;
        s.remove_prefix(d->second);
    }
    while (!s.empty()) {
        // Step back to the start of the last sequence (at most 4 bytes).
        size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        auto d = decode_utf8(s.substr(start));
        if (!d || start + d->second != s.size() || !is_white_space(d->first)) break;
        s.remove_suffix(d->second);
    }
    return s;
}

std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0, word_start = std::string_view::npos;
    while (i < s.size()) {
        auto d = decode_utf8(s.substr(i));
        size_t len = d ? d->second : 1;
        bool space = d && is_white_space(d->first);
        if (space && word_start != std::string_view::npos) {
            out.push_back(s.substr(word_start, i - word_start));
            word_start = std::string_view::npos;
        } else if (!space && word_start == std::string_view::npos) {
            word_start = i;
        }
        i += len;
    }
    if (word_start != std::string_view::npos) out.push_back(s.substr(word_start));
    return out;
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    return out;
}

std::string quoted(std::string_view s) {
    std::string out = "\"";
    std::string lossy = is_valid_utf8(s) ? std::string(s) : from_utf8_lossy(s);
    std::string_view rest = lossy;
    while (!rest.empty()) {
        auto d = decode_utf8(rest);  // valid by construction
        char32_t c = d->first;
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default:
                if (c < 0x20 || c == 0x7F || misleads_past_ascii(c)) {
                    append_code_point_escape(out, c);
                } else {
                    append_utf8(out, c);
                }
        }
        rest.remove_prefix(d->second);
    }
    out += '"';
    return out;
}

std::string escape_controls(std::string_view s, LineFeeds line_feeds) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        const auto c = static_cast<unsigned char>(s.front());
        if (c < 0x80) {
            if (c == '\r') {
                out += "\\r";
            } else if (c == '\n') {
                out += line_feeds == LineFeeds::kept ? "\n" : "\\n";
            } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
                out += fmt::format("\\x{:02x}", c);
            } else {
                out += static_cast<char>(c);
            }
            s.remove_prefix(1);
            continue;
        }
        const auto decoded = decode_utf8(s);
        if (!decoded) {
            out += fmt::format("\\x{:02x}", c);
            s.remove_prefix(1);
            continue;
        }
        const auto [code_point, length] = *decoded;
        if (misleads_past_ascii(code_point)) {
            append_code_point_escape(out, code_point);
        } else {
            out.append(s.substr(0, length));
        }
        s.remove_prefix(length);
    }
    return out;
}

std::string clip(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return std::string(s);
    auto continues = [&](std::size_t at) { return (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80; };
    std::size_t end = max_bytes;
    // s[end] is the first byte left out. When it continues a sequence, the
    // cut moves back to that sequence's first byte; a run of continuation
    // bytes with no first byte is no sequence and is cut where it is.
    std::size_t first = end;
    while (first > 0 && end - first < kLongestUtf8SequenceBytes - 1 && continues(first)) --first;
    if (!continues(first)) end = first;
    return fmt::format("{}… ({} more bytes)", s.substr(0, end), s.size() - end);
}

}  // namespace corvane_common::text
