// VLESS and Shadowsocks share links: defaults, ports, brackets, query
// values, the four base64 variants and every error text.

#include "vpn/share_links.hpp"

#include <gtest/gtest.h>

using corvane_core::CoreError;
using corvane_core::vpn::decode_shadowsocks_userinfo;
using corvane_core::vpn::parse_shadowsocks_url;
using corvane_core::vpn::parse_vless_url;
using corvane_core::vpn::Server;
using corvane_core::vpn::ShadowsocksLink;
using corvane_core::vpn::share_url_port;
using corvane_core::vpn::vless_url_host;
using corvane_core::vpn::VlessLink;

namespace {

Server with_ip(std::optional<std::string> ip) {
    Server s;
    s.ip = std::move(ip);
    return s;
}

// The link with every default, as a link of only a user id and a host gives it.
VlessLink defaults(std::string host) {
    VlessLink l;
    l.uuid = "uid";
    l.address = std::move(host);
    l.security = "reality";
    l.network = "tcp";
    l.fingerprint = "chrome";
    l.path = "/";
    l.mode = "auto";
    l.port = 443;
    return l;
}

template <class F>
VlessLink changed(std::string host, F change) {
    VlessLink l = defaults(std::move(host));
    change(l);
    return l;
}

std::string error_text(const CoreError& e) {
    const auto* vpn = e.get_if<CoreError::Vpn>();
    return vpn ? vpn->text : "not a VPN error: " + e.fmt();
}

TEST(VlessLink, ReadingTable) {
    const Server none;
    const struct {
        const char* url;
        Server server;
        VlessLink expected;
    } cases[] = {
        {"vless://uid@h.example", none, defaults("h.example")},
        {"vless://uid@h.example:8443?security=&x=1#name?with&odd=chars", none,
         changed("h.example",
                 [](VlessLink& l) {
                     l.port = 8443;
                     l.security = "";
                 })},
        {"vless://uid@h:99999", none, defaults("h")},
        {"vless://uid@h:", none, defaults("h")},
        {"vless://uid@h:+", none, defaults("h")},
        {"vless://uid@h:-1", none, defaults("h")},
        {"vless://uid@h:+8443", none, changed("h", [](VlessLink& l) { l.port = 8443; })},
        {"vless://uid@h:0", none, changed("h", [](VlessLink& l) { l.port = 0; })},
        {"vless://uid@[2001:db8::1]:443", none, defaults("[2001:db8::1]")},
        {"vless://uid@h?path=/a&path=%2Fb%2fc&host=x+y&flag&Path=zz", none,
         changed("h",
                 [](VlessLink& l) {
                     l.path = "/b/c";
                     l.host = "x+y";
                 })},
        {"vless://uid@h?host=%FF&sni=%zz%4", none,
         changed("h",
                 [](VlessLink& l) {
                     l.host = "%FF";
                     l.sni = "%zz%4";
                 })},
        {"vless://uid@h?sni=%C3%A9", none, changed("h", [](VlessLink& l) { l.sni = "é"; })},
        {"vless://uid@h?flow=xtls-rprx-vision&security=tls&type=ws&sni=s&fp=&pbk=K&sid=ab&serviceName=g&alpn=h2&mode=m",
         none,
         changed("h",
                 [](VlessLink& l) {
                     l.flow = "xtls-rprx-vision";
                     l.security = "tls";
                     l.network = "ws";
                     l.sni = "s";
                     l.fingerprint = "";
                     l.public_key = "K";
                     l.short_id = "ab";
                     l.service_name = "g";
                     l.alpn = "h2";
                     l.mode = "m";
                 })},
        {"vless://@:", with_ip("198.51.100.9"), changed("198.51.100.9", [](VlessLink& l) { l.uuid = ""; })},
        {"vless://uid@?type=grpc", none, changed("", [](VlessLink& l) { l.network = "grpc"; })},
        {"vless://uid@h.example?type=xhttp", with_ip("198.51.100.9"),
         changed("198.51.100.9",
                 [](VlessLink& l) {
                     l.network = "xhttp";
                     l.sni = "h.example";
                 })},
        {"vless://uid@h.example?type=xhttp", with_ip(""),
         changed("h.example",
                 [](VlessLink& l) {
                     l.network = "xhttp";
                     l.sni = "h.example";
                 })},
        {"vless://uid@h.example?type=ws", with_ip("198.51.100.9"),
         changed("h.example", [](VlessLink& l) { l.network = "ws"; })},
        {"vless://u@i@h", none, changed("i@h", [](VlessLink& l) { l.uuid = "u"; })},
    };
    for (const auto& c : cases) {
        auto got = parse_vless_url(c.url, c.server);
        ASSERT_TRUE(got) << c.url << ": " << got.error().fmt();
        EXPECT_EQ(*got, c.expected) << c.url;
    }
    EXPECT_EQ(error_text(parse_vless_url("VLESS://uid@h", none).error()), "Invalid VLESS URL format");
    EXPECT_EQ(error_text(parse_vless_url("ss://uid@h", none).error()), "Invalid VLESS URL format");
    EXPECT_EQ(error_text(parse_vless_url("vless://uid.h", none).error()), "Invalid VLESS URL: no @");
    EXPECT_EQ(parse_vless_url("vless://uid.h", none).error().fmt(), "VPN error: Invalid VLESS URL: no @");
}

TEST(ShadowsocksLink, ReadingTable) {
    const Server none;
    // base64 of "aes-256-gcm:pa?ss" (it ends in padding) in the four variants.
    const struct {
        const char* url;
        Server server;
        ShadowsocksLink expected;
    } cases[] = {
        {"ss://aes-256-gcm:secret@203.0.113.5:8388", none, {"aes-256-gcm", "secret", "203.0.113.5", 8388}},
        {"ss://aes-256-gcm:p%40ss:w@h:1#name?x", none, {"aes-256-gcm", "p@ss:w", "h", 1}},
        {"ss://YWVzLTI1Ni1nY206cGE/c3M=@h:2?plugin=x", none, {"aes-256-gcm", "pa?ss", "h", 2}},
        {"ss://YWVzLTI1Ni1nY206cGE/c3M@h:2", none, {"aes-256-gcm", "pa?ss", "h", 2}},
        {"ss://YWVzLTI1Ni1nY206cGE_c3M=@h:2", none, {"aes-256-gcm", "pa?ss", "h", 2}},
        {"ss://YWVzLTI1Ni1nY206cGE_c3M@h:2", none, {"aes-256-gcm", "pa?ss", "h", 2}},
        {"ss://\tYWVzLTI1Ni1nY206cGE_c3M @h:2", none, {"aes-256-gcm", "pa?ss", "h", 2}},
        // the whole form: base64 of "chacha20-ietf-poly1305:pw@[2001:db8::5]:+443"
        {"ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwd0BbMjAwMTpkYjg6OjVdOis0NDM#n",
         none,
         {"chacha20-ietf-poly1305", "pw", "2001:db8::5", 443}},
        {"ss://m:p@[[2001:db8::5]]:9", none, {"m", "p", "2001:db8::5", 9}},
        {"ss://m:p@:9", with_ip("198.51.100.2"), {"m", "p", "198.51.100.2", 9}},
        {"ss://m:p@a@h:9", none, {"m", "p@a", "h", 9}},
    };
    for (const auto& c : cases) {
        auto got = parse_shadowsocks_url(c.url, c.server);
        ASSERT_TRUE(got) << c.url << ": " << got.error().fmt();
        EXPECT_EQ(*got, c.expected) << c.url;
    }
    const struct {
        const char* url;
        Server server;
        const char* error;
    } failures[] = {
        {"vless://m:p@h:1", none, "Invalid Shadowsocks URL format"},
        {"ss://bTpwQGg", none, "Invalid Shadowsocks URL: no port"},    // "m:p@h"
        {"ss://bTpwQG", none, "Invalid Shadowsocks URL: bad base64"},  // the same cut short
        {"ss://bTpw", none, "Invalid Shadowsocks URL: no @"},          // "m:p"
        {"ss://bXA@h:1", none, "Invalid Shadowsocks URL: no method"},  // "mp"
        {"ss://m:p@h", none, "Invalid Shadowsocks URL: no port"},
        {"ss://m:p@h:", none, "Invalid Shadowsocks URL: bad port"},
        {"ss://m:p@h:x1", none, "Invalid Shadowsocks URL: bad port"},
        {"ss://m:p@h:65536", none, "Invalid Shadowsocks URL: bad port"},
        {"ss://:p@h:1", none, "Invalid Shadowsocks URL: missing fields"},
        {"ss://m:@h:1", none, "Invalid Shadowsocks URL: missing fields"},
        {"ss://m:p@:1", none, "Invalid Shadowsocks URL: missing fields"},
        {"ss://m:p@[]:1", with_ip(""), "Invalid Shadowsocks URL: missing fields"},
        {"ss://bTpw!@h:1", none, "Invalid Shadowsocks URL: bad base64"},
    };
    for (const auto& f : failures) {
        auto got = parse_shadowsocks_url(f.url, f.server);
        ASSERT_FALSE(got) << f.url;
        EXPECT_EQ(error_text(got.error()), f.error) << f.url;
    }
}

TEST(ShadowsocksLink, Base64IsStrict) {
    const struct {
        const char* text;
        const char* decoded;
    } accepted[] = {
        {"bTpw", "m:p"},
        {"bTo=", "m:"},
        {"bTo", "m:"},
        {" \tbTo=\n", "m:"},
        {"Pz8_",
         "??"
         "?"},
        {"Pz8/",
         "??"
         "?"},
        {"", ""},
    };
    for (const auto& a : accepted) {
        auto got = decode_shadowsocks_userinfo(a.text);
        ASSERT_TRUE(got) << a.text;
        EXPECT_EQ(*got, a.decoded) << a.text;
    }
    // Non-zero unused bits, broken padding, mixed alphabets, bytes that are no UTF-8.
    for (const char* text : {"bTp=", "bTq", "bTo==", "bT=o", "b", "Pz8/Pz8_", "/w==", "bTpw="}) {
        auto got = decode_shadowsocks_userinfo(text);
        ASSERT_FALSE(got) << text;
        EXPECT_EQ(error_text(got.error()), "Invalid Shadowsocks URL: bad base64") << text;
    }
}

TEST(ShareLinks, HostAndPortBeforeAnythingIsBuilt) {
    EXPECT_EQ(vless_url_host("vless://uid@h.example:8443?type=ws#x"), "h.example");
    EXPECT_EQ(vless_url_host("vless://uid@[2001:db8::1]:443"), "[2001:db8::1]");
    EXPECT_EQ(vless_url_host("vless://uid@:443"), std::nullopt);
    EXPECT_EQ(vless_url_host("vless://uid"), std::nullopt);
    EXPECT_EQ(vless_url_host("ss://m:p@h:1"), std::nullopt);

    const Server with_address = with_ip("198.51.100.1");
    EXPECT_EQ(share_url_port("vless://uid@h:8443", with_address), 8443);
    EXPECT_EQ(share_url_port("vless://uid@h:99999", with_address), 443);
    EXPECT_EQ(share_url_port("vless://uid", with_address), std::nullopt);
    EXPECT_EQ(share_url_port("ss://m:p@h:8388", with_address), 8388);
    EXPECT_EQ(share_url_port("ss://m:p@h", with_address), std::nullopt);  // the connect flow then takes 2053
    EXPECT_EQ(share_url_port("trojan://p@h:443", with_address), std::nullopt);
    EXPECT_EQ(share_url_port("", with_address), std::nullopt);
}

}  // namespace
