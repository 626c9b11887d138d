// The Xray documents, compared whole with golden files after the local
// SOCKS binding is written in, and the reader errors they pass on.

#include "vpn/xray.hpp"
#include "golden.hpp"
#include "vpn/singbox.hpp"

#include <gtest/gtest.h>

using corvane_core::CoreError;
using corvane_core::vpn::apply_local_socks;
using corvane_core::vpn::build_singbox_tun_config;
using corvane_core::vpn::build_xray_shadowsocks_config;
using corvane_core::vpn::build_xray_vless_config;
using corvane_core::vpn::Server;
using nlohmann::json;

namespace {

Server server_with_ip(std::string ip) {
    Server s;
    s.ip = std::move(ip);
    return s;
}

json bound(json xray) {
    json singbox = build_singbox_tun_config(std::nullopt);
    apply_local_socks(xray, singbox, vpn_test::kBinding);
    return xray;
}

TEST(XrayDocument, Golden) {
    const Server none;
    const struct {
        const char* name;
        const char* url;
        Server server;
    } cases[] = {
        {"xray_default_reality",
         "vless://0b1c9f8e-1d2e-4f3a-9b8c-7d6e5f4a3b2c@vpn.example:443?pbk=PUBKEY&sid=ab12&sni=www.example.com"
         "&flow=xtls-rprx-vision#Frankfurt",
         none},
        {"xray_security_upper_case", "vless://uid@vpn.example:443?security=TLS&sni=s.example", none},
        {"xray_empty_type_and_fp", "vless://uid@vpn.example:443?security=tls&type=&fp=&sni=s.example", none},
        {"xray_tls_alpn", "vless://uid@vpn.example:443?security=tls&sni=s.example&fp=firefox&alpn=h2,%20http%2F1.1,",
         none},
        {"xray_ws_with_host", "vless://uid@vpn.example:8080?security=none&type=ws&path=%2Fws&host=cdn.example", none},
        {"xray_ws_without_host", "vless://uid@vpn.example:8080?security=none&type=ws", none},
        {"xray_xhttp_server_ip", "vless://uid@vpn.example:443?security=tls&type=xhttp",
         server_with_ip("198.51.100.20")},
        {"xray_grpc_empty_service_name", "vless://uid@vpn.example:443?security=reality&type=grpc&pbk=K", none},
    };
    for (const auto& c : cases) {
        auto xray = build_xray_vless_config(c.url, c.server);
        ASSERT_TRUE(xray) << c.url << ": " << xray.error().fmt();
        vpn_test::expect_golden(c.name, bound(*xray));
    }
    auto ss = build_xray_shadowsocks_config("ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpzM2NyZXQ@[2001:db8::7]:8388#x", none);
    ASSERT_TRUE(ss) << ss.error().fmt();
    vpn_test::expect_golden("xray_shadowsocks", bound(*ss));
}

TEST(XrayDocument, BeforeTheBindingTheInboundIsOpenOn10808) {
    auto vless = build_xray_vless_config("vless://uid@h", Server{});
    auto ss = build_xray_shadowsocks_config("ss://m:p@h:1", Server{});
    ASSERT_TRUE(vless && ss);
    for (const json* doc : {&*vless, &*ss}) {
        const json& inbound = (*doc)["inbounds"][0];
        EXPECT_EQ(inbound, (json{{"tag", "socks-in"},
                                 {"listen", "127.0.0.1"},
                                 {"port", 10808},
                                 {"protocol", "socks"},
                                 {"settings", {{"auth", "noauth"}, {"udp", true}}}}));
        EXPECT_EQ(doc->size(), 3u);
        EXPECT_EQ((*doc)["log"], (json{{"loglevel", "warning"}}));
    }
    const json& stream = (*vless)["outbounds"][0]["streamSettings"];
    EXPECT_EQ(
        stream,
        (json{{"network", "tcp"},
              {"security", "reality"},
              {"realitySettings",
               {{"serverName", ""}, {"fingerprint", "chrome"}, {"publicKey", ""}, {"shortId", ""}, {"spiderX", ""}}}}));
    EXPECT_FALSE((*vless)["outbounds"][0]["settings"]["vnext"][0]["users"][0].contains("flow"));
    auto commas = build_xray_vless_config("vless://uid@h?security=tls&alpn=,%20,", Server{});
    ASSERT_TRUE(commas);
    EXPECT_EQ((*commas)["outbounds"][0]["streamSettings"]["tlsSettings"]["alpn"], json::array());
    auto no_alpn = build_xray_vless_config("vless://uid@h?security=tls", Server{});
    EXPECT_FALSE((*no_alpn)["outbounds"][0]["streamSettings"]["tlsSettings"].contains("alpn"));
}

TEST(XrayDocument, LinksThatDoNotReadFailWithTheReadersError) {
    auto vless = build_xray_vless_config("vless://no-at-sign", Server{});
    ASSERT_FALSE(vless);
    EXPECT_EQ(vless.error().fmt(), "VPN error: Invalid VLESS URL: no @");
    auto ss = build_xray_shadowsocks_config("ss://m:p@h", Server{});
    ASSERT_FALSE(ss);
    EXPECT_EQ(ss.error().fmt(), "VPN error: Invalid Shadowsocks URL: no port");
}

}  // namespace
