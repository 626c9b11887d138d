// The local SOCKS binding: the probed port, its fallback, the credentials,
// and how it is written into the two engine documents.

#include "vpn/local_socks.hpp"
#include "vpn/singbox.hpp"
#include "vpn/xray.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <regex>

using corvane_core::vpn::apply_local_socks;
using corvane_core::vpn::LocalSocksBinding;
using corvane_core::vpn::pick_local_socks_binding;
using corvane_core::vpn::probe_loopback_port;
using nlohmann::json;

namespace {

// Counts to 12 + 1 + 3 + 1 + 15 = 32 lower-case hex digits without dashes. The 13th must be the
// version digit 4 and the 17th one of 8, 9, a or b, the variant of a random UUID. The match covers
// the whole string, so longer text fails too.
bool is_uuid4_hex(const std::string& s) {
    return std::regex_match(s, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"));
}

TEST(LocalSocksBinding, ProbedPortIsAFreeLoopbackPort) {
    auto port = probe_loopback_port();
    ASSERT_TRUE(port);
    EXPECT_NE(*port, 0);
    // Nothing of the probe stays open: the port can be taken again.
    asio::io_context io;
    // No address reuse is asked for, so a listener left over from the probe would make the bind
    // fail.
    asio::ip::tcp::acceptor again(io);
    std::error_code ec;
    again.open(asio::ip::tcp::v4(), ec);
    // This overwrites the error of the open, but nothing is lost: binding an acceptor that did not
    // open fails as well.
    again.bind({asio::ip::address_v4::loopback(), *port}, ec);
    EXPECT_FALSE(ec) << ec.message();
}

// The probe is passed in, so no real port is involved and the number of attempts can be counted.
// Running out of attempts is no failure: the binding still arrives, with the fixed port and proper
// random credentials.
TEST(LocalSocksBinding, EightFailedProbesGiveThePortOf10808) {
    int probes = 0;
    auto binding = pick_local_socks_binding([&probes]() -> std::optional<uint16_t> {
        ++probes;
        return std::nullopt;
    });
    ASSERT_TRUE(binding);
    EXPECT_EQ(probes, 8);
    EXPECT_EQ(binding->port, 10808);
    EXPECT_TRUE(is_uuid4_hex(binding->username)) << binding->username;
    EXPECT_TRUE(is_uuid4_hex(binding->password)) << binding->password;

    probes = 0;
    // Fails twice, then gives 40000. A count of exactly 3 shows that probing stops at the first
    // port found.
    auto third = pick_local_socks_binding([&probes]() -> std::optional<uint16_t> {
        return ++probes == 3 ? std::optional<uint16_t>(40000) : std::nullopt;
    });
    ASSERT_TRUE(third);
    EXPECT_EQ(probes, 3);
    EXPECT_EQ(third->port, 40000);
}

// Ports are not compared, since two real probes may well be given the same one.
TEST(LocalSocksBinding, EveryCallDrawsNewCredentials) {
    auto a = pick_local_socks_binding();
    auto b = pick_local_socks_binding();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->username, a->password);
    EXPECT_NE(a->username, b->username);
    EXPECT_NE(a->password, b->password);
}

// Follows one binding into both documents: the Xray inbound must listen on the port, and with the
// credentials, that the sing-box outbound dials, or the two engines could not meet.
TEST(LocalSocksBinding, WrittenIntoBothDocuments) {
    const LocalSocksBinding binding{"0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210", 40123};
    auto xray = corvane_core::vpn::build_xray_shadowsocks_config("ss://aes-256-gcm:pw@203.0.113.5:8388", {});
    ASSERT_TRUE(xray);
    auto singbox = corvane_core::vpn::build_singbox_tun_config(std::nullopt);
    EXPECT_EQ((*xray)["inbounds"][0]["port"], 10808);
    EXPECT_EQ((*xray)["inbounds"][0]["settings"]["auth"], "noauth");
    // Entries that are no SOCKS hop stay as they are.
    (*xray)["inbounds"].push_back({{"protocol", "http"}, {"port", 1}});
    (*xray)["inbounds"].push_back({{"protocol", "socks"}});
    (*xray)["inbounds"].push_back("socks");
    // Copied before the call, as the document is changed in place.
    const json direct_before = singbox["outbounds"][1];
    apply_local_socks(*xray, singbox, binding);

    const json accounts = json::array({{{"user", binding.username}, {"pass", binding.password}}});
    EXPECT_EQ((*xray)["inbounds"][0]["port"], 40123);
    // The udp flag was there before the call and survives: the settings are merged into, not
    // replaced.
    EXPECT_EQ((*xray)["inbounds"][0]["settings"], (json{{"auth", "password"}, {"accounts", accounts}, {"udp", true}}));
    EXPECT_EQ((*xray)["inbounds"][1], (json{{"protocol", "http"}, {"port", 1}}));
    // A SOCKS entry with neither port nor settings gains both. It gets no udp flag, because there
    // was none to keep.
    EXPECT_EQ(
        (*xray)["inbounds"][2],
        (json{{"protocol", "socks"}, {"port", 40123}, {"settings", {{"auth", "password"}, {"accounts", accounts}}}}));
    EXPECT_EQ((*xray)["inbounds"][3], "socks");
    // The port of the remote server is a different thing from the local hop and must stay 8388.
    EXPECT_EQ((*xray)["outbounds"][0]["settings"]["servers"][0]["port"], 8388);

    EXPECT_EQ(singbox["outbounds"][0]["server_port"], 40123);
    EXPECT_EQ(singbox["outbounds"][0]["username"], binding.username);
    EXPECT_EQ(singbox["outbounds"][0]["password"], binding.password);
    EXPECT_EQ(singbox["outbounds"][1], direct_before);
}

// Covers roots that are no object, an object without the arrays, an "inbounds" that is an object
// and an "outbounds" that is a number. Each document plays both roles, and the call must neither
// throw nor add anything.
TEST(LocalSocksBinding, DocumentsWithoutTheArraysAreLeftAlone) {
    const LocalSocksBinding binding{"u", "p", 1};
    for (json doc : {json::object(), json::array(), json("x"), json{{"inbounds", {{"protocol", "socks"}}}},
                     json{{"outbounds", 5}}}) {
        json xray = doc;
        json singbox = doc;
        apply_local_socks(xray, singbox, binding);
        EXPECT_EQ(xray, doc);
        EXPECT_EQ(singbox, doc);
    }
}

}  // namespace
