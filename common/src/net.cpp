#include "common/net.hpp"

#include <fmt/format.h>

#include <variant>

namespace corvane_common::net {

std::optional<Ipv4> parse_ipv4_text(std::string_view text) {
    if (text.size() > 15) return std::nullopt;
    Ipv4 out{};
    size_t part = 0;
    size_t i = 0;
    while (true) {
        size_t start = i;
        unsigned value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
        }
        size_t digits = i - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
        out[part++] = static_cast<uint8_t>(value);
        if (part == 4) break;
        if (i >= text.size() || text[i] != '.') return std::nullopt;
        ++i;
    }
    if (i != text.size()) return std::nullopt;
    return out;
}

std::string ipv4_text(const Ipv4& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

std::optional<std::string> first_ipv4_text(const std::vector<platform::resolver::Address>& addresses) {
    for (const auto& address : addresses) {
        if (const auto* v4 = std::get_if<platform::resolver::Ipv4>(&address)) return ipv4_text(*v4);
    }
    return std::nullopt;
}

}  // namespace corvane_common::net
