#include "vpn/share_links.hpp"

#include "common/text.hpp"
#include "vpn/port_text.hpp"

#include <array>
#include <map>

namespace corvane_core::vpn {
namespace {

constexpr std::string_view kVlessScheme = "vless://";
constexpr std::string_view kShadowsocksScheme = "ss://";

CoreError vpn_error(std::string_view text) { return CoreError::Vpn{std::string(text)}; }

[[nodiscard]] int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%" and two hex digits become that byte, every other character stays
// ("+" included); a result that is not UTF-8 gives the text back unchanged.
[[nodiscard]] std::string percent_decode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // "%41" gives 4 * 16 + 1 = 65, the letter A. The size test keeps a cut-off "%4" at the end
        // as plain text instead of reading past it.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    // The test covers the whole result, so one bad byte undoes the rest: "a%20%FF" comes back
    // exactly as it was, with "%20" still in it.
    if (!corvane_common::text::is_valid_utf8(out)) return std::string(text);
    return out;
}

// The views point into the link text passed to split_vless, so they must be copied before that
// text goes away.
struct VlessParts {
    std::string_view uuid;
    std::string_view host;
    uint16_t port = kDefaultVlessPort;
    std::string_view query;
};

// The steps both VLESS readings share: scheme, user id, host and port.
[[nodiscard]] std::expected<VlessParts, CoreError> split_vless(std::string_view url) {
    if (!url.starts_with(kVlessScheme)) return std::unexpected(vpn_error("Invalid VLESS URL format"));
    std::string_view rest = url.substr(kVlessScheme.size());
    // The first "@" ends the user id; a later one, for instance inside a query value, does no
    // harm.
    const size_t at = rest.find('@');
    if (at == std::string_view::npos) return std::unexpected(vpn_error("Invalid VLESS URL: no @"));
    VlessParts parts;
    parts.uuid = rest.substr(0, at);
    rest = rest.substr(at + 1);
    // Cut before the search for "?", so a question mark in the name is not taken for the start of
    // the query. Without "#", find gives npos and the whole text stays.
    rest = rest.substr(0, rest.find('#'));  // the display name
    std::string_view host_port = rest;
    if (const size_t q = rest.find('?'); q != std::string_view::npos) {
        host_port = rest.substr(0, q);
        parts.query = rest.substr(q + 1);
    }
    // Splitting at the last colon keeps the colons of an IPv6 host together: "[::1]:8443" gives
    // the host "[::1]" and port 8443.
    if (const size_t colon = host_port.rfind(':'); colon != std::string_view::npos) {
        parts.host = host_port.substr(0, colon);
        // A port that does not read is no error: the default stands.
        parts.port = parse_port_text(host_port.substr(colon + 1)).value_or(kDefaultVlessPort);
    } else {
        parts.host = host_port;
    }
    return parts;
}

// "type=ws&sni=a%2Eb&x" gives type as "ws" and sni as "a.b"; "x" has no "=" and is skipped. Keys
// are not decoded, only values. std::less<> allows lookups by string_view without building a
// string.
[[nodiscard]] std::map<std::string, std::string, std::less<>> query_values(std::string_view query) {
    std::map<std::string, std::string, std::less<>> values;
    while (!query.empty()) {
        const size_t amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const size_t eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        // A repeated key keeps its last value.
        values.insert_or_assign(std::string(piece.substr(0, eq)), percent_decode(piece.substr(eq + 1)));
    }
    return values;
}

// An entry without an ip gives empty text, which the callers treat as no address known.
std::string server_address(const Server& server) { return server.ip.value_or(""); }

// Strict RFC 4648 decoding of one variant: canonical padding (or none at
// all), no stray characters, and the unused bits of the last symbol zero.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text, bool url_safe, bool padded) {
    auto symbol = [url_safe](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == (url_safe ? '-' : '+')) return 62;
        if (c == (url_safe ? '_' : '/')) return 63;
        return -1;
    };
    // At most two "=" are removed; a third would remain and be refused as a stray character. Empty
    // text passes both checks and decodes to an empty string.
    if (padded) {
        if (text.size() % 4 != 0) return std::nullopt;
        size_t pad = 0;
        while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
        text.remove_suffix(pad);
    } else if (text.size() % 4 == 1) {
        // One symbol left over carries 6 bits, too few for a byte, so no valid text has this
        // length.
        return std::nullopt;
    }
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const int v = symbol(c);
        if (v < 0) return std::nullopt;
        // Old bits move up and finally out of the 32-bit value, which is harmless since only the
        // lowest count bits are still needed. For "QUI=", Q and U give 12 bits: the upper 8 are
        // the byte 65, "A", and 4 wait for the next symbol.
        bits = bits << 6 | static_cast<uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    // Here count is 0, 2 or 4. "QUI=" leaves two zero bits and passes; "QUJ=" leaves 01 and is
    // refused, so two spellings of the same bytes are not both accepted.
    if ((bits & ((1u << count) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace

std::expected<VlessLink, CoreError> parse_vless_url(std::string_view url, const Server& server) {
    auto parts = split_vless(url);
    if (!parts) return std::unexpected(std::move(parts.error()));
    const auto values = query_values(parts->query);
    // The fallback stands in for a missing key only: "type=" gives an empty network, not "tcp".
    auto get = [&values](std::string_view key, std::string_view fallback) {
        auto found = values.find(key);
        return found != values.end() ? found->second : std::string(fallback);
    };
    VlessLink link;
    link.uuid = std::string(parts->uuid);
    link.flow = get("flow", "");
    link.security = get("security", "reality");
    link.network = get("type", "tcp");
    // Depends on link.network, so it has to come after it. For xhttp the host of the link becomes
    // the default name, because the address below may be replaced by that of the server.
    link.sni = get("sni", link.network == "xhttp" ? parts->host : std::string_view());
    link.fingerprint = get("fp", "chrome");
    link.public_key = get("pbk", "");
    link.short_id = get("sid", "");
    link.path = get("path", "/");
    link.host = get("host", "");
    link.service_name = get("serviceName", "");
    link.alpn = get("alpn", "");
    link.mode = get("mode", "auto");
    link.port = parts->port;
    const std::string from_server = server_address(server);
    // The host of the link normally wins. The server's address is used when the link has none, or
    // for xhttp when the entry has one. If both are empty, the address stays empty and no error is
    // raised.
    if (parts->host.empty())
        link.address = from_server;
    else if (link.network == "xhttp" && !from_server.empty())
        link.address = from_server;
    else
        link.address = std::string(parts->host);
    return link;
}

std::optional<std::string> vless_url_host(std::string_view url) {
    auto parts = split_vless(url);
    if (!parts || parts->host.empty()) return std::nullopt;
    return std::string(parts->host);
}

std::expected<std::string, CoreError> decode_shadowsocks_userinfo(std::string_view text) {
    text = corvane_common::text::trim(text);
    struct Variant {
        bool url_safe;
        bool padded;
    };
    // Where two variants accept the same text they give the same bytes, since the alphabets differ
    // only in symbols 62 and 63. The order therefore never changes the result.
    constexpr std::array<Variant, 4> kVariants = {{{false, true}, {false, false}, {true, true}, {true, false}}};
    for (const auto& v : kVariants) {
        auto decoded = base64_decode(text, v.url_safe, v.padded);
        if (decoded && corvane_common::text::is_valid_utf8(*decoded)) return std::move(*decoded);
    }
    return std::unexpected(vpn_error("Invalid Shadowsocks URL: bad base64"));
}

std::expected<ShadowsocksLink, CoreError> parse_shadowsocks_url(std::string_view url, const Server& server) {
    if (!url.starts_with(kShadowsocksScheme)) return std::unexpected(vpn_error("Invalid Shadowsocks URL format"));
    std::string_view rest = url.substr(kShadowsocksScheme.size());
    // Neither "#" nor "?" is a base64 symbol, so these cuts cannot shorten encoded user info.
    rest = rest.substr(0, rest.find('#'));
    rest = rest.substr(0, rest.find('?'));

    std::string user_info;
    std::string host_port;
    // The last "@" is the divider, so a password may contain one: "m:p@q@h:1" splits into "m:p@q"
    // and "h:1".
    if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
        const std::string_view raw = rest.substr(0, at);
        host_port = std::string(rest.substr(at + 1));
        std::string decoded = percent_decode(raw);
        // A colon is no base64 symbol, so finding one proves that the user info is plain text;
        // without one it has to be base64.
        if (decoded.find(':') != std::string::npos) {
            user_info = std::move(decoded);
        } else {
            auto plain = decode_shadowsocks_userinfo(raw);
            if (!plain) return std::unexpected(std::move(plain.error()));
            user_info = std::move(*plain);
        }
    } else {
        // No "@" in sight means the whole of "method:password@host:port" may be encoded, so it is
        // decoded first and then split by the same rule.
        auto whole = decode_shadowsocks_userinfo(rest);
        if (!whole) return std::unexpected(std::move(whole.error()));
        const size_t inner_at = whole->rfind('@');
        if (inner_at == std::string::npos) return std::unexpected(vpn_error("Invalid Shadowsocks URL: no @"));
        user_info = whole->substr(0, inner_at);
        host_port = whole->substr(inner_at + 1);
    }

    // The first colon ends the method, so later ones belong to the password: "m:a:b" gives the
    // password "a:b".
    const size_t colon = user_info.find(':');
    if (colon == std::string::npos) return std::unexpected(vpn_error("Invalid Shadowsocks URL: no method"));
    ShadowsocksLink link;
    link.method = user_info.substr(0, colon);
    link.password = user_info.substr(colon + 1);

    // The last colon marks the port, as an IPv6 host has colons of its own. The brackets are then
    // stripped, so "[::1]:8388" gives the address "::1".
    const size_t port_colon = host_port.rfind(':');
    if (port_colon == std::string::npos) return std::unexpected(vpn_error("Invalid Shadowsocks URL: no port"));
    auto port = parse_port_text(std::string_view(host_port).substr(port_colon + 1));
    if (!port) return std::unexpected(vpn_error("Invalid Shadowsocks URL: bad port"));
    link.port = *port;
    std::string_view host = std::string_view(host_port).substr(0, port_colon);
    while (host.starts_with('[')) host.remove_prefix(1);
    while (host.ends_with(']')) host.remove_suffix(1);

    if (link.method.empty() || link.password.empty())
        return std::unexpected(vpn_error("Invalid Shadowsocks URL: missing fields"));
    // A link without a host takes the address of the server entry; with neither, it is refused, so
    // a returned link has a non-empty address, method and password.
    link.address = host.empty() ? server_address(server) : std::string(host);
    if (link.address.empty()) return std::unexpected(vpn_error("Invalid Shadowsocks URL: missing fields"));
    return link;
}

// A number comes back only if the whole link parses, which is why the server is needed: a
// Shadowsocks link without a host fails when the entry has no ip. A VLESS link with an unreadable
// port still gives the default one.
std::optional<uint16_t> share_url_port(std::string_view url, const Server& server) {
    if (url.starts_with(kVlessScheme)) {
        auto link = parse_vless_url(url, server);
        if (link) return link->port;
        return std::nullopt;
    }
    if (url.starts_with(kShadowsocksScheme)) {
        auto link = parse_shadowsocks_url(url, server);
        if (link) return link->port;
    }
    return std::nullopt;
}

}  // namespace corvane_core::vpn
