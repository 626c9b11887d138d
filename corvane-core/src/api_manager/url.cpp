#include "api_manager/url.hpp"

#include "common/text.hpp"

#include <idn2.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <vector>

namespace corvane_core::url {
namespace {

struct SpecialScheme {
    std::string_view name;
    uint16_t default_port;
};
constexpr std::array<SpecialScheme, 5> kSpecialSchemes = {{
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
    {"ftp", 21},
}};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
[[nodiscard]] int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_slash(char c) { return c == '/' || c == '\\'; }  // special schemes treat both alike

enum class EncodeSet { userinfo, path, special_query, fragment };

[[nodiscard]] bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;  // the C0 control set
    auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
    switch (set) {
        case EncodeSet::fragment: return any(" \"<>`");
        case EncodeSet::special_query: return any(" \"#<>'");
        case EncodeSet::path: return any(" \"#<>?`{}");
        case EncodeSet::userinfo: return any(" \"#<>?`{}/:;=@[\\]^|");
    }
    return false;
}

void percent_encode(std::string_view text, EncodeSet set, std::string& out) {
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (in_set(c, set)) {
            out += fmt::format("%{:02X}", c);
        } else {
            out += ch;
        }
    }
}

// An IPv4 number part: "0x" hexadecimal, a leading zero octal, else decimal.
[[nodiscard]] std::optional<uint64_t> parse_ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    uint64_t value = 0;
    for (char c : part) {
        int digit;
        if (radix == 16 && is_hex(c)) {
            digit = hex_value(c);
        } else if (radix != 16 && is_digit(c) && (c - '0') < radix) {
            digit = c - '0';
        } else {
            return std::nullopt;
        }
        value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit);
        // Any value this large is out of range anyway; saturate instead of overflowing.
        if (value > (1ull << 40)) value = 1ull << 40;
    }
    return value;
}

[[nodiscard]] std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

[[nodiscard]] bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const auto last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    return parse_ipv4_number(last).has_value();
}

[[nodiscard]] std::expected<std::string, std::string> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::unexpected("bad IPv4 address: too many parts");
    std::vector<uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::unexpected("bad IPv4 address: non-numeric part");
        numbers.push_back(*n);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::unexpected("bad IPv4 address: part out of range");
    }
    const size_t n = numbers.size();
    uint64_t limit = 1;
    for (size_t i = 0; i < 5 - n; ++i) limit *= 256;
    if (numbers.back() >= limit) return std::unexpected("bad IPv4 address: part out of range");
    uint64_t address = numbers.back();
    for (size_t i = 0; i + 1 < n; ++i) {
        uint64_t factor = 1;
        for (size_t k = 0; k < 3 - i; ++k) factor *= 256;
        address += numbers[i] * factor;
    }
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                       address & 0xFF);
}

[[nodiscard]] std::expected<std::string, std::string> parse_ipv6(std::string_view input) {
    const auto bad = std::unexpected(std::string("bad IPv6 address"));
    std::array<uint16_t, 8> address{};
    size_t piece = 0;
    std::optional<size_t> compress;
    size_t p = 0;
    auto at = [&](size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return bad;
        p += 2;
        ++piece;
        compress = piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return bad;
        if (at(p) == ':') {
            if (compress) return bad;
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        size_t length = 0;
        while (length < 4 && at(p) != -1 && is_hex(static_cast<char>(at(p)))) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return bad;
            p -= length;
            if (piece > 6) return bad;
            int numbers_seen = 0;
            while (at(p) != -1) {
                std::optional<unsigned> v4;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return bad;
                    }
                }
                if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return bad;
                while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
                    const unsigned digit = static_cast<unsigned>(at(p) - '0');
                    if (!v4) {
                        v4 = digit;
                    } else if (*v4 == 0) {
                        return bad;
                    } else {
                        v4 = *v4 * 10 + digit;
                    }
                    if (*v4 > 255) return bad;
                    ++p;
                }
                address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return bad;
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (at(p) == -1) return bad;
        } else if (at(p) != -1) {
            return bad;
        }
        if (piece == 8) return bad;
        address[piece] = static_cast<uint16_t>(value);
        ++piece;
    }
    if (compress) {
        size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return bad;
    }

    // Serialise: the first longest run of two or more zero pieces becomes "::".
    size_t best_start = 8, best_len = 0;
    for (size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_len && j - i >= 2) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (i == best_start) {
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        out += fmt::format("{:x}", address[i]);
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

[[nodiscard]] bool is_forbidden_domain_byte(unsigned char c) {
    if (c <= 0x20 || c == 0x7F) return true;
    return std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

[[nodiscard]] std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
    const bool ascii =
        std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string out;
    if (ascii) {
        out.reserve(domain.size());
        for (char c : domain) out += lower(c);
        // An ASCII label in Punycode form must decode, or it names nothing.
        for (auto label : split_dots(out)) {
            if (label.starts_with("xn--")) {
                char* decoded = nullptr;
                const std::string z(label);
                const int rc = idn2_to_unicode_8z8z(z.c_str(), &decoded, 0);
                idn2_free(decoded);
                if (rc != IDN2_OK) return std::unexpected("bad international domain name");
            }
        }
    } else {
        if (!corvane_common::text::is_valid_utf8(domain)) return std::unexpected("bad international domain name");
        char* converted = nullptr;
        const int rc = idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
        if (rc != IDN2_OK || converted == nullptr) {
            idn2_free(converted);
            return std::unexpected("bad international domain name");
        }
        out = converted;
        idn2_free(converted);
        for (char& c : out) c = lower(c);
    }
    if (out.empty()) return std::unexpected("empty host");
    return out;
}

struct Host {
    std::string text;
    HostKind kind;
};

[[nodiscard]] std::expected<Host, std::string> parse_host(std::string_view input) {
    if (input.empty()) return std::unexpected("empty host");
    if (input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return std::unexpected("bad IPv6 address");
        auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
        if (!v6) return std::unexpected(v6.error());
        return Host{*v6, HostKind::ipv6};
    }
    const std::string decoded = percent_decode(input);
    if (decoded.find('\0') != std::string::npos) return std::unexpected("forbidden host code point");
    auto ascii = domain_to_ascii(decoded);
    if (!ascii) return std::unexpected(ascii.error());
    for (char c : *ascii) {
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c)))
            return std::unexpected("forbidden host code point");
    }
    if (ends_in_a_number(*ascii)) {
        auto v4 = parse_ipv4(*ascii);
        if (!v4) return std::unexpected(v4.error());
        return Host{*v4, HostKind::ipv4};
    }
    return Host{*ascii, HostKind::domain};
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
[[nodiscard]] bool is_double_dot(std::string_view s) {
    if (s == "..") return true;
    if (s.size() == 4 && s[0] == '.' && is_single_dot(s.substr(1))) return true;
    if (s.size() == 4 && is_single_dot(s.substr(0, 3)) && s[3] == '.') return true;
    if (s.size() == 6 && is_single_dot(s.substr(0, 3)) && is_single_dot(s.substr(3))) return true;
    return false;
}

[[nodiscard]] std::string parse_path(std::string_view text) {
    if (!text.empty() && is_slash(text.front())) text.remove_prefix(1);
    std::vector<std::string> segments;
    for (;;) {
        size_t end = 0;
        while (end < text.size() && !is_slash(text[end])) ++end;
        const std::string_view segment = text.substr(0, end);
        const bool last = end == text.size();
        if (is_double_dot(segment)) {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) segments.emplace_back();
        } else {
            std::string encoded;
            percent_encode(segment, EncodeSet::path, encoded);
            segments.push_back(std::move(encoded));
        }
        if (last) break;
        text.remove_prefix(end + 1);
    }
    std::string out;
    for (const auto& s : segments) {
        out += '/';
        out += s;
    }
    return out;
}

}  // namespace

std::expected<Url, std::string> parse(std::string_view input) {
    // Leading and trailing C0 controls and blanks go, then every tab and line break.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string cleaned;
    cleaned.reserve(input.size());
    for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
    }
    std::string_view rest = cleaned;

    Url url;
    size_t colon = 0;
    if (rest.empty() || !is_alpha(rest.front())) return std::unexpected("relative URL without a base");
    while (colon < rest.size() && (is_alpha(rest[colon]) || is_digit(rest[colon]) || rest[colon] == '+' ||
                                   rest[colon] == '-' || rest[colon] == '.')) {
        ++colon;
    }
    if (colon == rest.size() || rest[colon] != ':') return std::unexpected("relative URL without a base");
    for (char c : rest.substr(0, colon)) url.scheme += lower(c);
    rest.remove_prefix(colon + 1);
    const SpecialScheme* scheme = nullptr;
    for (const auto& s : kSpecialSchemes) {
        if (s.name == url.scheme) scheme = &s;
    }
    if (scheme == nullptr) return std::unexpected(fmt::format("unsupported scheme \"{}\"", url.scheme));

    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);

    size_t authority_end = 0;
    while (authority_end < rest.size() && !is_slash(rest[authority_end]) && rest[authority_end] != '?' &&
           rest[authority_end] != '#') {
        ++authority_end;
    }
    std::string_view authority = rest.substr(0, authority_end);
    rest.remove_prefix(authority_end);

    // The last "@" ends the user information; earlier ones belong to it.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        if (authority.empty()) return std::unexpected("empty host");
        const size_t sep = userinfo.find(':');
        percent_encode(userinfo.substr(0, sep), EncodeSet::userinfo, url.username);
        if (sep != std::string_view::npos) percent_encode(userinfo.substr(sep + 1), EncodeSet::userinfo, url.password);
    }

    size_t port_sep = std::string_view::npos;
    bool in_brackets = false;
    for (size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') in_brackets = true;
        if (authority[i] == ']') in_brackets = false;
        if (authority[i] == ':' && !in_brackets) {
            port_sep = i;
            break;
        }
    }
    const std::string_view host_text = authority.substr(0, port_sep);
    if (host_text.empty()) return std::unexpected("empty host");
    if (port_sep != std::string_view::npos) {
        const std::string_view port_text = authority.substr(port_sep + 1);
        uint32_t port = 0;
        for (char c : port_text) {
            if (!is_digit(c)) return std::unexpected("bad port number");
            port = port * 10 + static_cast<uint32_t>(c - '0');
            if (port > 65535) return std::unexpected("bad port number");
        }
        if (!port_text.empty() && port != scheme->default_port) url.port = static_cast<uint16_t>(port);
    }
    auto host = parse_host(host_text);
    if (!host) return std::unexpected(host.error());
    url.host = std::move(host->text);
    url.host_kind = host->kind;

    const size_t path_end = std::min(rest.find('?'), rest.find('#'));
    url.path = parse_path(rest.substr(0, path_end));
    rest.remove_prefix(std::min(path_end, rest.size()));
    if (!rest.empty() && rest.front() == '?') {
        rest.remove_prefix(1);
        const size_t hash = rest.find('#');
        std::string query;
        percent_encode(rest.substr(0, hash), EncodeSet::special_query, query);
        url.query = std::move(query);
        rest.remove_prefix(std::min(hash, rest.size()));
    }
    if (!rest.empty() && rest.front() == '#') {
        std::string fragment;
        percent_encode(rest.substr(1), EncodeSet::fragment, fragment);
        url.fragment = std::move(fragment);
    }
    return url;
}

std::string Url::serialize() const {
    std::string out = scheme + "://";
    if (!username.empty() || !password.empty()) {
        out += username;
        if (!password.empty()) out += ":" + password;
        out += '@';
    }
    out += host;
    if (port) out += fmt::format(":{}", *port);
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

uint16_t Url::effective_port() const {
    if (port) return *port;
    for (const auto& s : kSpecialSchemes) {
        if (s.name == scheme) return s.default_port;
    }
    return 0;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string form_urlencode(std::string_view text) {
    std::string out;
    for (char ch : text) {
        if (is_alpha(ch) || is_digit(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
            out += ch;
        } else if (ch == ' ') {
            out += '+';
        } else {
            out += fmt::format("%{:02X}", static_cast<unsigned char>(ch));
        }
    }
    return out;
}

std::string percent_encode_unreserved(std::string_view text) {
    std::string out;
    for (char ch : text) {
        if (is_alpha(ch) || is_digit(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
            out += ch;
        } else {
            out += fmt::format("%{:02X}", static_cast<unsigned char>(ch));
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    auto decode = [](std::string_view part) {
        std::string plus_as_space(part);
        std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
        return corvane_common::text::from_utf8_lossy(percent_decode(plus_as_space));
    };
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (item.empty()) continue;
        const size_t eq = item.find('=');
        const std::string_view name = item.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
        pairs.emplace_back(decode(name), decode(value));
    }
    return pairs;
}

}  // namespace corvane_core::url
