#include "tunnel/redact_paths.hpp"

#include "common_names.hpp"

#include "common/text.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace corvane_service::tunnel {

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
[[nodiscard]] std::vector<Unit> decode(std::string_view s) {
    std::vector<Unit> units;
    units.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        auto d = text::decode_utf8(s.substr(i));
        Unit u = d ? Unit{d->first, i, d->second} : Unit{kInvalid, i, 1};
        units.push_back(u);
        i += u.length;
    }
    return units;
}

bool is_ascii_letter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_alnum(char32_t c) { return is_ascii_letter(c) || (c >= '0' && c <= '9'); }

// "C:\..." or "c:/...", not glued to a letter or digit before it.
[[nodiscard]] bool drive_path_at(const std::vector<Unit>& u, size_t i) {
    return i + 2 < u.size() && is_ascii_letter(u[i].cp) && u[i + 1].cp == ':' &&
           (u[i + 2].cp == '\\' || u[i + 2].cp == '/') && (i == 0 || !is_ascii_alnum(u[i - 1].cp));
}

// A "/" that starts a word which goes on below the root ("/var/lib/x"): at
// the start, after white space or after an opener. A word with no second
// "/" is a switch of a Windows tool ("/installtunnelservice", "/PID"), not
// a folder of ours; a lone "/" and "//" are left alone too.
[[nodiscard]] bool absolute_path_at(const std::vector<Unit>& u, size_t i) {
    if (u[i].cp != '/' || i + 1 >= u.size()) return false;
    if (text::is_white_space(u[i + 1].cp) || u[i + 1].cp == '/') return false;
    if (i != 0 && !text::is_white_space(u[i - 1].cp) && kPathOpeners.find(u[i - 1].cp) == std::u32string_view::npos)
        return false;
    for (size_t k = i + 2; k < u.size() && !text::is_white_space(u[k].cp); ++k) {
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
            while (i < units.size() && !text::is_white_space(units[i].cp)) ++i;
            continue;
        }
        out.append(input.substr(units[i].offset, units[i].length));
        ++i;
    }
    return out;
}

}  // namespace corvane_service::tunnel
