// The sing-box document, compared whole with golden files, and the server
// route pin.

#include "vpn/singbox.hpp"
#include "golden.hpp"
#include "vpn/xray.hpp"

#include <gtest/gtest.h>

using corvane_core::vpn::apply_local_socks;
using corvane_core::vpn::build_singbox_tun_config;
using corvane_core::vpn::build_xray_shadowsocks_config;
using corvane_core::vpn::build_xray_vless_config;
using corvane_core::vpn::pin_server_route;
using corvane_core::vpn::Server;
using corvane_core::vpn::SplitTunnelConfig;
using corvane_core::vpn::SplitTunnelMode;
using nlohmann::json;

namespace {

// What the connect flow sends as config_json for this link and split.
json connect_document(std::string_view vless_url, const std::optional<SplitTunnelConfig>& split) {
    json singbox = build_singbox_tun_config(split);
    auto xray = build_xray_vless_config(vless_url, Server{});
    EXPECT_TRUE(xray);
    apply_local_socks(*xray, singbox, vpn_test::kBinding);
    pin_server_route(*xray, singbox);
    return singbox;
}

const SplitTunnelConfig kApps{SplitTunnelMode::exclude,
                              {"C:\\Program Files\\App\\app.exe", "APP.EXE", " ", "c++ (x64).exe", "C:\\Tools\\"}};

TEST(SingboxDocument, Golden) {
    const std::string host_link = "vless://uid@vpn.example:443";
    vpn_test::expect_golden("singbox_no_split", connect_document(host_link, std::nullopt));
    vpn_test::expect_golden("singbox_exclude", connect_document(host_link, kApps));
    SplitTunnelConfig include = kApps;
    include.mode = SplitTunnelMode::include;
    vpn_test::expect_golden("singbox_include", connect_document(host_link, include));
    vpn_test::expect_golden("singbox_pinned_server", connect_document("vless://uid@203.0.113.10:8443", kApps));
}

TEST(SingboxDocument, SettingsThatAreNotActiveGiveTheFixedRules) {
    const json plain = build_singbox_tun_config(std::nullopt);
    ASSERT_EQ(plain["route"]["rules"].size(), 3u);
    for (const auto& split :
         {SplitTunnelConfig{SplitTunnelMode::off, {"a.exe"}}, SplitTunnelConfig{SplitTunnelMode::exclude, {}},
          SplitTunnelConfig{SplitTunnelMode::include, {"  ", std::string(256, 'x')}}}) {
        EXPECT_EQ(build_singbox_tun_config(split), plain);
    }
    // The keys the service's checks allow, and no more.
    std::vector<std::string> top;
    for (const auto& [key, value] : plain.items()) top.push_back(key);
    EXPECT_EQ(top, (std::vector<std::string>{"dns", "inbounds", "log", "outbounds", "route"}));
    EXPECT_EQ(plain["inbounds"][0].size(), 10u);
}

// {"outbounds": [{"settings": settings}]}
json xray_with(json settings) {
    json outbound = json::object();
    outbound["settings"] = std::move(settings);
    json xray = json::object();
    xray["outbounds"] = json::array({std::move(outbound)});
    return xray;
}

std::optional<json> pinned_rule(std::string_view address_json, std::string_view list = "vnext") {
    json server = json::object();
    server["address"] = json::parse(address_json);
    json settings = json::object();
    settings[std::string(list)] = json::array({std::move(server)});
    const json xray = xray_with(std::move(settings));
    json singbox = build_singbox_tun_config(SplitTunnelConfig{SplitTunnelMode::exclude, {"a.exe"}});
    const json before = singbox;
    pin_server_route(xray, singbox);
    if (singbox == before) return std::nullopt;
    auto& rules = singbox["route"]["rules"];
    EXPECT_EQ(rules.size(), 5u);
    EXPECT_EQ(rules[0], before["route"]["rules"][0]);  // the DNS rule stays first
    EXPECT_EQ(rules[2], before["route"]["rules"][1]);  // then the split rule
    return rules[1];
}

TEST(PinServerRoute, BareAddressesOnly) {
    const struct {
        const char* address;
        const char* prefix;
    } pinned[] = {
        {R"("203.0.113.10")", "203.0.113.10/32"},
        {R"("2001:0db8:0000:0000:0000:0000:0000:0001")", "2001:db8::1/128"},
        {R"("::ffff:203.0.113.10")", "::ffff:203.0.113.10/128"},
    };
    for (const auto& p : pinned) {
        auto rule = pinned_rule(p.address);
        ASSERT_TRUE(rule) << p.address;
        EXPECT_EQ(*rule, (json{{"ip_cidr", {p.prefix}}, {"outbound", "direct"}})) << p.address;
    }
    auto shadowsocks = pinned_rule(R"("198.51.100.3")", "servers");
    ASSERT_TRUE(shadowsocks);
    EXPECT_EQ((*shadowsocks)["ip_cidr"], json::array({"198.51.100.3/32"}));
    for (const char* address : {R"("vpn.example")", R"("203.0.113.10:443")", R"("[2001:db8::1]")", R"(" 203.0.113.10")",
                                R"("203.0.113.010")", R"("")", "5", "null"}) {
        EXPECT_FALSE(pinned_rule(address)) << address;
    }
}

TEST(PinServerRoute, OnlyWhereThePathsAreThere) {
    auto ss = build_xray_shadowsocks_config("ss://m:p@198.51.100.3:8388", Server{});
    ASSERT_TRUE(ss);
    json empty_rules = {{"route", {{"rules", json::array()}}}};
    pin_server_route(*ss, empty_rules);
    EXPECT_EQ(empty_rules["route"]["rules"], json::array({{{"ip_cidr", {"198.51.100.3/32"}}, {"outbound", "direct"}}}));
    for (json target : {json::object(), json{{"route", {{"rules", 5}}}}, json{{"route", 1}}, json::array()}) {
        const json before = target;
        pin_server_route(*ss, target);
        EXPECT_EQ(target, before);
    }
    json singbox = build_singbox_tun_config(std::nullopt);
    const json before = singbox;
    json vnext_of_number = json::object();
    vnext_of_number["vnext"] = json::array({1});
    for (const json& xray : {json::object(), json{{"outbounds", json::array()}}, xray_with(1),
                             xray_with(vnext_of_number), xray_with(json::object())}) {
        pin_server_route(xray, singbox);
        EXPECT_EQ(singbox, before) << xray.dump();
    }
}

}  // namespace
