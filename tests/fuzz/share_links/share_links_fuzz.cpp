// The back end's VLESS and Shadowsocks share links. The first byte picks
// the server record's address (none, IPv4, IPv6), the rest is the link.
// Refusals are UTF-8 texts; an accepted link has an address to connect to
// and the port its reader gives is the port the connect flow reads.

#include "support/checks.hpp"
#include "vpn/share_links.hpp"

namespace vpn = corvane_core::vpn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    vpn::Server server;
    server.country = "Test";
    switch (data[0] % 3) {
        case 1: server.ip = "203.0.113.7"; break;
        case 2: server.ip = "2001:db8::7"; break;
        default: break;
    }
    const auto link = fuzz::as_text(data + 1, size - 1);

    if (auto vless = vpn::parse_vless_url(link, server)) {
        fuzz::require(vpn::share_url_port(link, server) == vless->port, "VLESS port read two ways differs");
        if (auto host = vpn::vless_url_host(link)) {
            fuzz::require(link.find(*host) != std::string_view::npos, "VLESS host is not part of the link", *host);
            fuzz::require(!vless->address.empty(), "VLESS link with a host has no address");
        }
    } else {
        fuzz::require_utf8(vless.error().fmt(), "VLESS error text is not valid UTF-8");
        fuzz::require(!vpn::vless_url_host(link), "a refused VLESS link gives a host");
    }

    if (auto ss = vpn::parse_shadowsocks_url(link, server)) {
        fuzz::require(!ss->method.empty() && !ss->password.empty() && !ss->address.empty(),
                      "accepted Shadowsocks link misses a field");
        fuzz::require(vpn::share_url_port(link, server) == ss->port, "Shadowsocks port read two ways differs");
    } else {
        fuzz::require_utf8(ss.error().fmt(), "Shadowsocks error text is not valid UTF-8");
    }

    if (auto info = vpn::decode_shadowsocks_userinfo(link))
        fuzz::require_utf8(*info, "decoded user information is not valid UTF-8");
    else
        fuzz::require_utf8(info.error().fmt(), "user information error text is not valid UTF-8");
    return 0;
}
