#include "vpn_handler.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace text {
namespace {

constexpr std::string_view kPlaceholder = "<path>";
// Characters after which a "/" begins a word: the ones that open a quoted,
// bracketed or assigned value. ":" is not among them, so URLs ("://") and
// IPv6 prefixes ("::/0") keep their slashes; nor is "<", for closing tags.
constexpr std::u32string_view kPathOpeners = U"([{\"'`=,;";
constexpr char32_t kInvalid = 0xFFFD;

struct Unit {
    char32_t cp;
    size_t offset;
    size_t length;
};

// Scalar values of `s`; a byte that starts no valid sequence stands alone.
std::vector<Unit> decode(std::string_view s) {
    std::vector<Unit> units;
    units.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        bool ok = len != 0 && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k) {
            auto b = static_cast<unsigned char>(s[i + k]);
            ok = (b & 0xC0) == 0x80;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (ok && ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        if (!ok) {
            units.push_back({kInvalid, i, 1});
            i += 1;
        } else {
            units.push_back({cp, i, len});
            i += len;
        }
    }
    return units;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
bool is_ascii_letter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_alnum(char32_t c) { return is_ascii_letter(c) || (c >= '0' && c <= '9'); }

// "C:\..." or "c:/...", not glued to a letter or digit before it.
bool drive_path_at(const std::vector<Unit>& u, size_t i) {
    return i + 2 < u.size() && is_ascii_letter(u[i].cp) && u[i + 1].cp == ':' &&
           (u[i + 2].cp == '\\' || u[i + 2].cp == '/') && (i == 0 || !is_ascii_alnum(u[i - 1].cp));
}

// A "/" that starts a word which goes on below the root ("/var/lib/x"): at
// the start, after white space or after an opener. A word with no second
// "/" is a switch of a Windows tool ("/installtunnelservice", "/PID"), not
// a folder of ours; a lone "/" and "//" are left alone too.
bool absolute_path_at(const std::vector<Unit>& u, size_t i) {
    if (u[i].cp != '/' || i + 1 >= u.size()) return false;
    if (is_white_space(u[i + 1].cp) || u[i + 1].cp == '/') return false;
    if (i != 0 && !is_white_space(u[i - 1].cp) && kPathOpeners.find(u[i - 1].cp) == std::u32string_view::npos)
        return false;
    for (size_t k = i + 2; k < u.size() && !is_white_space(u[k].cp); ++k) {
        if (u[k].cp == '/') return true;
    }
    return false;
}

}  // namespace

std::string redact_paths(std::string_view input) {
    auto units = decode(input);
    std::string out;
    out.reserve(input.size());
    size_t i = 0;
    while (i < units.size()) {
        if (drive_path_at(units, i) || absolute_path_at(units, i)) {
            out += kPlaceholder;
            while (i < units.size() && !is_white_space(units[i].cp)) ++i;
            continue;
        }
        out.append(input.substr(units[i].offset, units[i].length));
        ++i;
    }
    return out;
}

}  // namespace text
