/*
 * Strict UTF-8 decoding, with validation and repair built on it. One function decodes the code
 * point at the front of a view and reports its length; the validity check and the lossy copy both
 * step through their input by that length. Where decoding fails, the lossy copy asks a helper how
 * many bytes one replacement covers.
 */
#include "platform/utf8.hpp"

namespace platform::utf8 {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the maximal prefix of an invalid sequence that could still start
// a valid one.
[[nodiscard]] size_t invalid_prefix_length(std::string_view s) {
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char lead = b(0);
    size_t want = lead >= 0xC2 && lead <= 0xDF   ? 2
                  : lead >= 0xE0 && lead <= 0xEF ? 3
                  : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                 : 1;
    if (want == 1 || s.size() < 2) return 1;
    unsigned char lo = 0x80, hi = 0xBF;
    // These leads narrow the second byte's range to bar overlong forms, surrogates and values
    // above 10FFFF: ED A0 gives 1, not 2.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
    if (b(1) < lo || b(1) > hi) return 1;
    size_t n = 2;
    while (n < want && n < s.size() && (b(n) & 0xC0) == 0x80) ++n;
    return n;
}

}  // namespace

std::optional<std::pair<char32_t, size_t>> decode(std::string_view s) {
    if (s.empty()) return std::nullopt;
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c < 0x80) return std::pair{char32_t(c), size_t(1)};
    size_t len;
    char32_t cp;
    // C0 and C1 could only encode values below 0x80, so two-byte forms need no overlong check
    // later.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return std::nullopt;
    }
    if (s.size() < len) return std::nullopt;
    for (size_t i = 1; i < len; ++i) {
        if ((b(i) & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    // E0 80 80 passes the loop above but yields 0, an overlong form refused here.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
    return std::pair{cp, len};
}

bool is_valid(std::string_view bytes) {
    while (!bytes.empty()) {
        auto d = decode(bytes);
        if (!d) return false;
        bytes.remove_prefix(d->second);
    }
    return true;
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        if (auto d = decode(bytes)) {
            out.append(bytes.substr(0, d->second));
            bytes.remove_prefix(d->second);
        } else {
            out += kReplacement;
            // At least 1, so the loop ends; E2 82 41 becomes one replacement, then "A".
            bytes.remove_prefix(invalid_prefix_length(bytes));
        }
    }
    return out;
}

}  // namespace platform::utf8
