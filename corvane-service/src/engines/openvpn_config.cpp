#include "engines/openvpn_config.hpp"

#include "common/text.hpp"
#include "engines/openvpn_routes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

namespace corvane_service::engines::openvpn_config {

namespace {

using namespace std::string_view_literals;

constexpr std::array kBlockTags = {"ca"sv,        "key"sv,         "cert"sv,         "tls-auth"sv,
                                   "tls-crypt"sv, "extra-certs"sv, "tls-crypt-v2"sv, "peer-fingerprint"sv};

constexpr std::array kAllowed = {
    "client"sv,
    "dev"sv,
    "proto"sv,
    "remote"sv,
    "resolv-retry"sv,
    "nobind"sv,
    "persist-key"sv,
    "persist-tun"sv,
    "remote-cert-tls"sv,
    "cipher"sv,
    "auth"sv,
    "tls-version-min"sv,
    "verb"sv,
    "mute"sv,
    "compress"sv,
    "ca"sv,
    "cert"sv,
    "key"sv,
    "tls-auth"sv,
    "tls-crypt"sv,
    "tls-crypt-v2"sv,
    "extra-certs"sv,
    "dev-type"sv,
    "remote-random"sv,
    "data-ciphers"sv,
    "data-ciphers-fallback"sv,
    "ncp-ciphers"sv,
    "tls-version-max"sv,
    "tls-cipher"sv,
    "tls-ciphersuites"sv,
    "tls-groups"sv,
    "ecdh-curve"sv,
    "tls-cert-profile"sv,
    "comp-lzo"sv,
    "allow-compression"sv,
    "key-direction"sv,
    "tls-client"sv,
    "pull"sv,
    "float"sv,
    "tun-mtu"sv,
    "tun-mtu-extra"sv,
    "link-mtu"sv,
    "mssfix"sv,
    "fragment"sv,
    "sndbuf"sv,
    "rcvbuf"sv,
    "keepalive"sv,
    "ping"sv,
    "ping-restart"sv,
    "ping-timer-rem"sv,
    "reneg-sec"sv,
    "reneg-bytes"sv,
    "reneg-pkts"sv,
    "hand-window"sv,
    "tran-window"sv,
    "tls-timeout"sv,
    "connect-retry"sv,
    "connect-retry-max"sv,
    "connect-timeout"sv,
    "server-poll-timeout"sv,
    "explicit-exit-notify"sv,
    "redirect-gateway"sv,
    "redirect-private"sv,
    "route"sv,
    "route-ipv6"sv,
    "route-metric"sv,
    "route-delay"sv,
    "route-nopull"sv,
    "block-outside-dns"sv,
    "dhcp-option"sv,
    "pull-filter"sv,
    "verify-x509-name"sv,
    "remote-cert-ku"sv,
    "remote-cert-eku"sv,
    "ns-cert-type"sv,
    "auth-nocache"sv,
    "topology"sv,
    "tun-ipv6"sv,
    "windows-driver"sv,
    "ip-win32"sv,
    "mute-replay-warnings"sv,
    "mtu-disc"sv,
    "port"sv,
    "rport"sv,
    "tcp-nodelay"sv,
    "allow-pull-fqdn"sv,
    "peer-fingerprint"sv,
};
// "lport" is left out: it makes the root OpenVPN hold a local port of the
// configuration's choosing on every interface.
static_assert(kAllowed.size() == 87);

// Key and certificate material comes only from the blocks, never a file.
constexpr std::array kInlineOnly = {"ca"sv,        "cert"sv,         "key"sv,        "tls-auth"sv,
                                    "tls-crypt"sv, "tls-crypt-v2"sv, "extra-certs"sv};

// The gateways a route may name: OpenVPN's own, never an address of the
// configuration's choosing. "default" stands for a gateway left out.
constexpr std::array kRouteGateways = {"vpn_gateway"sv, "net_gateway"sv, "remote_host"sv, "default"sv};
constexpr std::array kRouteIpv6Gateways = {"vpn_gateway"sv, "net_gateway"sv, "remote_host"sv};

// The device OpenVPN opens is a new one of its own: "dev" names only its
// type. Any other word names a device (tun0, a persistent device of
// another program), which the root OpenVPN would open and configure.
constexpr std::array kDeviceTypes = {"tun"sv, "tap"sv};

template <std::size_t N>
[[nodiscard]] bool listed(const std::array<std::string_view, N>& table, std::string_view value) {
    return std::ranges::find(table, value) != table.end();
}

// OpenVPN splits a line into words at the C library's white space only.
[[nodiscard]] bool is_engine_space(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

// The line's words as OpenVPN reads them.
[[nodiscard]] std::vector<std::string_view> engine_words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (true) {
        while (at < line.size() && is_engine_space(line[at])) ++at;
        if (at == line.size()) return words;
        const std::size_t start = at;
        while (at < line.size() && !is_engine_space(line[at])) ++at;
        words.push_back(line.substr(start, at - start));
    }
}

// Texts from the configuration shown in a refusal: its bytes need not be UTF-8.
[[nodiscard]] std::string shown(std::string_view text) { return text::from_utf8_lossy(text); }

[[nodiscard]] std::string_view trim_leading(std::string_view line) {
    while (!line.empty()) {
        auto decoded = text::decode_utf8(line);
        if (!decoded || !text::is_white_space(decoded->first)) break;
        line.remove_prefix(decoded->second);
    }
    return line;
}

// The rules on the arguments of the directives whose arguments decide where
// OpenVPN sends traffic, whether it listens and which device it opens.
// `words` are the line's words as OpenVPN reads them, the directive first.
[[nodiscard]] std::expected<void, std::string> check_arguments(std::string_view name, std::string_view directive,
                                                               std::vector<std::string_view> words) {
    const bool route = name == "route";
    const bool route_ipv6 = name == "route-ipv6";
    const bool proto = name == "proto";
    const bool remote = name == "remote";
    const bool dev = name == "dev";
    if (!route && !route_ipv6 && !proto && !remote && !dev) return {};
    // A word that begins a comment ends the line for OpenVPN.
    auto comment = std::ranges::find_if(words, [](std::string_view w) { return w[0] == '#' || w[0] == ';'; });
    words.erase(comment, words.end());
    // Quotes and escapes would make OpenVPN read other words than these.
    if (std::ranges::any_of(words, [](std::string_view w) { return w.find_first_of("\"'\\") != w.npos; })) {
        return std::unexpected(fmt::format("OpenVPN config: quoted or escaped argument of '{}'", shown(directive)));
    }
    auto word = [&](std::size_t at) { return at < words.size() ? words[at] : std::string_view(); };
    if (dev) {
        const auto device = word(1);
        if (!device.empty() && !listed(kDeviceTypes, device)) {
            return std::unexpected(fmt::format("OpenVPN config: '{}' takes only a device type, tun or tap, not {}",
                                               shown(directive), shown(device)));
        }
        return {};
    }
    if (route || route_ipv6) {
        const auto gateway = word(route ? 3 : 2);
        const bool known = route ? listed(kRouteGateways, gateway) : listed(kRouteIpv6Gateways, gateway);
        if (!gateway.empty() && !known) {
            return std::unexpected(
                fmt::format("OpenVPN config: '{}' takes a gateway only as vpn_gateway, net_gateway or remote_host",
                            shown(directive)));
        }
        return {};
    }
    // A server protocol makes the root OpenVPN listen on every interface.
    const auto protocol = word(proto ? 1 : 3);
    constexpr std::string_view kServer = "-server";
    if (protocol.size() >= kServer.size() &&
        text::equal_ignoring_ascii_case(protocol.substr(protocol.size() - kServer.size()), kServer)) {
        return std::unexpected(fmt::format("OpenVPN config: '{}' takes only a client protocol, not {}",
                                           shown(directive), shown(protocol)));
    }
    return {};
}

// OpenVPN's routing is off: what the service cannot route the way it routes
// everything else, past nothing of the administrator's, is refused here,
// naming the directive as written.
[[nodiscard]] std::expected<void, std::string> check_route(std::string_view name, std::vector<std::string_view> words) {
    words.erase(std::ranges::find_if(words, [](std::string_view w) { return w[0] == '#' || w[0] == ';'; }),
                words.end());
    const auto written = words.front();
    words.front() = name;
    auto why = openvpn_routes::refusal(words);
    if (!why) return {};
    words.front() = written;
    std::string shown_words;
    for (auto w : words) shown_words += (shown_words.empty() ? "" : " ") + std::string(w);
    return std::unexpected(fmt::format("OpenVPN config: '{}' {}", shown(shown_words), *why));
}

}  // namespace

std::expected<void, std::string> check(std::string_view config) {
    if (config.find('\0') != std::string_view::npos) return std::unexpected("OpenVPN config: NUL byte");
    std::string_view block;  // the open block's tag; empty outside
    for (auto line : text::lines(config)) {
        if (line.size() > kLongestLine) {
            return std::unexpected(fmt::format("OpenVPN config: line longer than {} bytes", kLongestLine));
        }
        if (!block.empty()) {
            auto rest = line;
            while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
            if (rest.size() == block.size() + 3 && rest.starts_with("</") && rest.substr(2, block.size()) == block &&
                rest.back() == '>') {
                block = {};
                continue;
            }
            // OpenVPN ends a block at any line that begins, after blanks, with
            // its closing tag: anything near one is refused, or the rest of
            // such a line would be read as directives.
            if (trim_leading(rest).starts_with("</")) {
                return std::unexpected(fmt::format("OpenVPN config: malformed closing tag in <{}>", block));
            }
            continue;
        }
        auto trimmed = text::trim(line);
        // Other white space than the C library's is part of a word to
        // OpenVPN: where it would make OpenVPN read a blank, comment, tag or
        // directive line as another directive, the line is refused naming
        // the word OpenVPN would see.
        const auto words = engine_words(line);
        auto not_as_read = [&] {
            return std::unexpected(fmt::format("OpenVPN config: directive '{}' is not allowed", shown(words.front())));
        };
        if (!words.empty()) {
            const auto first = static_cast<std::size_t>(words.front().data() - line.data());
            if (trim_leading(line).size() != line.size() - first) return not_as_read();
        }
        if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';') continue;
        if (trimmed.size() > 1 && trimmed.front() == '<' && trimmed.back() == '>') {
            auto tag = trimmed.substr(1, trimmed.size() - 2);
            auto known = std::ranges::find(kBlockTags, tag);
            if (known == kBlockTags.end()) {
                return std::unexpected(fmt::format("OpenVPN config: block <{}> is not allowed", shown(tag)));
            }
            if (words.size() != 1 || words.front() != trimmed) return not_as_read();
            block = *known;
            continue;
        }
        const auto tokens = text::split_white_space(trimmed);
        const auto directive = tokens.front();
        if (directive.find_first_of("\"'\\") != std::string_view::npos) {
            return std::unexpected(fmt::format("OpenVPN config: quoted or escaped directive '{}'", shown(directive)));
        }
        auto name = directive.substr(std::min(directive.find_first_not_of('-'), directive.size()));
        if (!listed(kAllowed, name)) {
            return std::unexpected(fmt::format("OpenVPN config: directive '{}' is not allowed", shown(directive)));
        }
        if (words.front() != directive) return not_as_read();
        if (listed(kInlineOnly, name) &&
            ((tokens.size() > 1 && tokens[1] != "[inline]") || (words.size() > 1 && words[1] != "[inline]"))) {
            return std::unexpected(fmt::format("OpenVPN config: '{}' must be inline, not a file path", directive));
        }
        if (auto ok = check_arguments(name, directive, words); !ok) return ok;
        if (auto ok = check_route(name, words); !ok) return ok;
    }
    if (!block.empty()) return std::unexpected(fmt::format("OpenVPN config: <{}> is never closed", block));
    return {};
}

}  // namespace corvane_service::engines::openvpn_config
