#pragma once
// The back end's VLESS and Shadowsocks share links, read with their
// defaults, and the two small readings the connect flow needs first.

#include "api_manager/core_error.hpp"
#include "vpn/server.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_core::vpn {

inline constexpr uint16_t kDefaultVlessPort = 443;

struct VlessLink {
    std::string uuid;
    std::string address;
    std::string flow;
    std::string security;
    std::string network;
    std::string sni;
    std::string fingerprint;
    std::string public_key;
    std::string short_id;
    std::string path;
    std::string host;
    std::string service_name;
    std::string alpn;
    std::string mode;
    uint16_t port = kDefaultVlessPort;

    bool operator==(const VlessLink&) const = default;
};

struct ShadowsocksLink {
    std::string method;
    std::string password;
    std::string address;
    uint16_t port = 0;

    bool operator==(const ShadowsocksLink&) const = default;
};

// Of the server record only `ip` is read: the address when the link names
// none (and, for XHTTP, in place of the link's host).
[[nodiscard]] std::expected<VlessLink, CoreError> parse_vless_url(std::string_view url, const Server& server);
[[nodiscard]] std::expected<ShadowsocksLink, CoreError> parse_shadowsocks_url(std::string_view url,
                                                                              const Server& server);

// The base64 user information of a Shadowsocks link in any of the four
// RFC 4648 variants (standard or URL-safe, padded or not).
[[nodiscard]] std::expected<std::string, CoreError> decode_shadowsocks_userinfo(std::string_view text);

// The host of a VLESS link, brackets kept; none for no VLESS link or an
// empty host.
[[nodiscard]] std::optional<std::string> vless_url_host(std::string_view url);

// The port of a "vless://" or "ss://" link as its reader finds it.
[[nodiscard]] std::optional<uint16_t> share_url_port(std::string_view url, const Server& server);

}  // namespace corvane_core::vpn
