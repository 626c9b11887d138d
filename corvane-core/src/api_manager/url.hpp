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
#include <utility>
#include <vector>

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

    [[nodiscard]] std::string serialize() const;
    // The port to connect to: the explicit one or the scheme's default.
    [[nodiscard]] uint16_t effective_port() const;
};

// The failure texts never use the words that the VPN manager reads as a
// bad answer; they end up inside the HTTP client's error texts.
[[nodiscard]] std::expected<Url, std::string> parse(std::string_view input);

// The application/x-www-form-urlencoded serialiser for one name or value:
// ASCII letters, digits and *-._ as they are, a space as "+", every other
// byte as "%" and two upper-case hexadecimal digits.
[[nodiscard]] std::string form_urlencode(std::string_view text);
// Every byte other than an ASCII letter, digit or -._~ as "%XX" (upper case).
[[nodiscard]] std::string percent_encode_unreserved(std::string_view text);
// "%XX" sequences decoded to their byte; any other "%" kept as it is.
[[nodiscard]] std::string percent_decode(std::string_view text);
// The application/x-www-form-urlencoded parser: pairs split at "&" (empty
// ones dropped), name and value at the first "=", "+" read as a blank,
// percent sequences decoded, invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);

}  // namespace corvane_core::url
