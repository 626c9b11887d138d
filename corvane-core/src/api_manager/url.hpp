#pragma once
// The subset of the WHATWG URL Standard that the allow-lists and the HTTP
// client need: absolute URLs of the special schemes http, https, ws, wss and
// ftp. Everything the client requests is the serialisation of a URL parsed
// here, so the host the allow-list judged is the host that is reached.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_core::url {

enum class HostKind { domain, ipv4, ipv6 };

struct Url {
    std::string scheme;    // lower case, without the colon
    std::string username;  // percent-encoded, empty when none
    std::string password;  // percent-encoded, empty when none
    std::string host;      // as serialised: a lower-case domain, a dotted IPv4 address or a bracketed IPv6 address
    HostKind host_kind = HostKind::domain;
    std::optional<uint16_t> port;  // absent when none was given or it is the scheme's default
    std::string path;              // serialised, begins with "/"
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    std::string serialize() const;
    // The port to connect to: the explicit one or the scheme's default.
    uint16_t effective_port() const;
};

// The failure texts never use the words that the VPN manager reads as a
// bad answer; they end up inside the HTTP client's error texts.
std::expected<Url, std::string> parse(std::string_view input);

}  // namespace corvane_core::url
