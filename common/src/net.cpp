#include "common/net.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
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

namespace {

[[nodiscard]] int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The groups of one side of a "::" (or of a whole address without one);
// `last` when the side ends the address, so a dotted IPv4 tail may stand there.
[[nodiscard]] std::optional<std::vector<uint16_t>> ipv6_groups(std::string_view text, bool last) {
    std::vector<uint16_t> groups;
    if (text.empty()) return groups;
    size_t start = 0;
    while (true) {
        size_t colon = text.find(':', start);
        std::string_view part =
            text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        if (colon == std::string_view::npos && last && part.find('.') != std::string_view::npos) {
            auto v4 = parse_ipv4_text(part);
            if (!v4) return std::nullopt;
            groups.push_back(static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1]));
            groups.push_back(static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]));
            return groups;
        }
        if (part.empty() || part.size() > 4) return std::nullopt;
        unsigned value = 0;
        for (char c : part) {
            int d = hex_digit(c);
            if (d < 0) return std::nullopt;
            value = value << 4 | static_cast<unsigned>(d);
        }
        groups.push_back(static_cast<uint16_t>(value));
        if (colon == std::string_view::npos) return groups;
        start = colon + 1;
    }
}

}  // namespace

std::optional<Ipv6> parse_ipv6_text(std::string_view text) {
    Ipv6 out{};
    size_t gap = text.find("::");
    if (gap == std::string_view::npos) {
        auto groups = ipv6_groups(text, true);
        if (!groups || groups->size() != out.size()) return std::nullopt;
        std::copy(groups->begin(), groups->end(), out.begin());
        return out;
    }
    if (text.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
    auto head = ipv6_groups(text.substr(0, gap), false);
    auto tail = ipv6_groups(text.substr(gap + 2), true);
    // The gap stands for at least one group.
    if (!head || !tail || head->size() + tail->size() >= out.size()) return std::nullopt;
    std::copy(head->begin(), head->end(), out.begin());
    std::copy(tail->begin(), tail->end(), out.end() - static_cast<std::ptrdiff_t>(tail->size()));
    return out;
}

std::string ipv6_text(const Ipv6& a) {
    if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0 && a[4] == 0 && a[5] == 0xffff) {
        return fmt::format("::ffff:{}.{}.{}.{}", a[6] >> 8, a[6] & 0xff, a[7] >> 8, a[7] & 0xff);
    }
    size_t best_start = 0, best_len = 0;
    for (size_t i = 0; i < a.size();) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < a.size() && a[j] == 0) ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    if (best_len < 2) best_len = 0;
    std::string out;
    for (size_t i = 0; i < a.size(); ++i) {
        if (best_len != 0 && i == best_start) {
            out += "::";
            i += best_len - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        fmt::format_to(std::back_inserter(out), "{:x}", a[i]);
    }
    return out;
}

std::optional<std::string> first_ipv4_text(const std::vector<platform::resolver::Address>& addresses) {
    for (const auto& address : addresses) {
        if (const auto* v4 = std::get_if<platform::resolver::Ipv4>(&address)) return ipv4_text(*v4);
    }
    return std::nullopt;
}

std::optional<Ipv4> resolve_ipv4(std::string_view host, uint16_t port) {
    if (auto literal = parse_ipv4_text(host)) return literal;
    for (const auto& address : platform::resolver::resolve(std::string(host), port)) {
        if (const auto* v4 = std::get_if<platform::resolver::Ipv4>(&address)) return *v4;
    }
    return std::nullopt;
}

}  // namespace corvane_common::net
