#include "platform/utf8.hpp"

namespace platform::utf8 {

std::optional<std::pair<char32_t, size_t>> decode(std::string_view s) {
    if (s.empty()) return std::nullopt;
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c < 0x80) return std::pair{char32_t(c), size_t(1)};
    size_t len;
    char32_t cp;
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

}  // namespace platform::utf8
