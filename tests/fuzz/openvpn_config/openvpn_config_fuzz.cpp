// The allow-list OpenVPN's configuration passes before OpenVPN, running as
// root, reads it. A refusal is a UTF-8 text; an accepted configuration,
// read again the way OpenVPN reads it, holds no directive outside the list,
// names no key or certificate file, routes only through OpenVPN's own
// gateways, opens no device but a new one of its own and never makes
// OpenVPN a server. That reading is written here on its
// own: a block ends at the first line that begins, after white space, with
// "</"; a directive is the first word of a line outside blocks that is not
// a "#" or ";" comment; white space is what the C library calls so.

#include "common/text.hpp"
#include "engines/openvpn_config.hpp"
#include "support/checks.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace openvpn_config = corvane_service::engines::openvpn_config;
using namespace std::string_view_literals;

namespace {

constexpr std::array kBlocks = {"ca"sv,        "key"sv,         "cert"sv,         "tls-auth"sv,
                                "tls-crypt"sv, "extra-certs"sv, "tls-crypt-v2"sv, "peer-fingerprint"sv};

// The 87 directives, each between blanks.
constexpr std::string_view kAllowed =
    " "
    "client dev proto remote resolv-retry nobind persist-key persist-tun remote-cert-tls cipher auth "
    "tls-version-min verb mute compress ca cert key tls-auth tls-crypt tls-crypt-v2 extra-certs dev-type "
    "remote-random data-ciphers data-ciphers-fallback ncp-ciphers tls-version-max tls-cipher "
    "tls-ciphersuites tls-groups ecdh-curve tls-cert-profile comp-lzo allow-compression key-direction "
    "tls-client pull float tun-mtu tun-mtu-extra link-mtu mssfix fragment sndbuf rcvbuf keepalive ping "
    "ping-restart ping-timer-rem reneg-sec reneg-bytes reneg-pkts hand-window tran-window tls-timeout "
    "connect-retry connect-retry-max connect-timeout server-poll-timeout explicit-exit-notify "
    "redirect-gateway redirect-private route route-ipv6 route-metric route-delay route-nopull "
    "block-outside-dns dhcp-option pull-filter verify-x509-name remote-cert-ku remote-cert-eku "
    "ns-cert-type auth-nocache topology tun-ipv6 windows-driver ip-win32 mute-replay-warnings mtu-disc "
    "port rport tcp-nodelay allow-pull-fqdn peer-fingerprint ";

constexpr std::array kInlineOnly = {"ca"sv,        "cert"sv,         "key"sv,        "tls-auth"sv,
                                    "tls-crypt"sv, "tls-crypt-v2"sv, "extra-certs"sv};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view value) {
    return std::ranges::find(table, value) != table.end();
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// The word at the start of `s` (no leading white space) and what follows it.
std::pair<std::string_view, std::string_view> first_word(std::string_view s) {
    std::size_t end = 0;
    while (end < s.size() && !is_space(s[end])) ++end;
    return {s.substr(0, end), trim(s.substr(end))};
}

// The words of `rest` up to a word that begins a comment.
std::vector<std::string_view> arguments(std::string_view rest) {
    std::vector<std::string_view> words;
    while (!rest.empty()) {
        const auto [word, after] = first_word(rest);
        if (word.front() == '#' || word.front() == ';') break;
        words.push_back(word);
        rest = after;
    }
    return words;
}

void check_arguments(std::string_view name, std::string_view rest, const std::string& shown) {
    const auto words = arguments(rest);
    auto word = [&](std::size_t at) { return at < words.size() ? words[at] : std::string_view(); };
    const bool route = name == "route";
    if (route || name == "route-ipv6") {
        const auto gateway = word(route ? 2 : 1);
        fuzz::require(gateway.empty() || gateway == "vpn_gateway" || gateway == "net_gateway" ||
                          gateway == "remote_host" || (route && gateway == "default"),
                      "a route through a gateway of the configuration's choosing is accepted", shown);
    }
    if (name == "dev") {
        const auto device = word(0);
        fuzz::require(device.empty() || device == "tun" || device == "tap",
                      "a device named by the configuration is accepted", shown);
    }
    if (name == "proto" || name == "remote") {
        const std::string protocol = corvane_common::text::ascii_lower(word(name == "proto" ? 0 : 2));
        fuzz::require(!protocol.ends_with("-server"), "a server protocol is accepted", shown);
    }
    if (route || name == "route-ipv6" || name == "proto" || name == "remote" || name == "dev") {
        for (auto w : words)
            fuzz::require(w.find_first_of("\"'\\") == std::string_view::npos,
                          "a quoted argument OpenVPN would read otherwise is accepted", shown);
    }
}

void reread(std::string_view config) {
    std::string_view block;
    std::size_t start = 0;
    while (start < config.size()) {
        const auto feed = config.find('\n', start);
        const auto line = config.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
        start = feed == std::string_view::npos ? config.size() : feed + 1;
        const auto trimmed = trim(line);
        const std::string shown(line);
        if (!block.empty()) {
            if (!trimmed.starts_with("</")) continue;
            // Whatever else such a line held would be read as a directive.
            fuzz::require(
                trimmed.size() == block.size() + 3 && trimmed.substr(2, block.size()) == block && trimmed.back() == '>',
                "a block ends at a line that is not its closing tag", shown);
            block = {};
            continue;
        }
        if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';') continue;
        if (trimmed.front() == '<') {
            const auto [word, rest] = first_word(trimmed);
            fuzz::require(word.size() > 2 && word.back() == '>' && rest.empty(),
                          "a line that opens a block holds more than its tag", shown);
            const auto tag = word.substr(1, word.size() - 2);
            fuzz::require(listed(kBlocks, tag), "a block outside the list is accepted", shown);
            block = tag;
            continue;
        }
        const auto [word, rest] = first_word(trimmed);
        const auto name = word.substr(std::min(word.find_first_not_of('-'), word.size()));
        fuzz::require(!name.empty() && kAllowed.find(" " + std::string(name) + " ") != std::string_view::npos,
                      "a directive outside the allow-list is accepted", shown);
        if (listed(kInlineOnly, name) && !rest.empty())
            fuzz::require(first_word(rest).first == "[inline]", "key material from a file is accepted", shown);
        check_arguments(name, rest, shown);
    }
    fuzz::require(block.empty(), "a block left open is accepted");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto config = fuzz::as_text(data, size);
    auto checked = openvpn_config::check(config);
    if (!checked) {
        fuzz::require_utf8(checked.error(), "refusal text is not valid UTF-8");
        fuzz::require(checked.error().starts_with("OpenVPN config: "), "refusal without its prefix", checked.error());
        return 0;
    }
    fuzz::require(config.find('\0') == std::string_view::npos, "a NUL byte is accepted");
    reread(config);
    return 0;
}
