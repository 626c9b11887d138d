// Where each engine's configuration puts the VPN server.

#include "pipe/connect_endpoints.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/service_names.hpp"

namespace {

using corvane_common::net::Ipv4;

constexpr Ipv4 kServer{198, 51, 100, 7};
constexpr Ipv4 kLoopback{127, 0, 0, 1};

// Address and port are separate optionals, so a config can yield one without the other; `{}`
// expects neither.
struct Case {
    std::string config;
    ServerEndpoint endpoint;
};

TEST(ConnectEndpoints, WireGuardTakesTheFirstEndpointLine) {
    // The key matches in any letter case and after blanks, and the first such line wins even if a
    // later one differs. Host and port are judged apart: an IPv6 host gives no address but keeps
    // its port, while 65536, one past the 16-bit range, loses the port and keeps the address. A
    // line without `=` does not count.
    const std::vector<Case> cases = {
        {"[Peer]\r\n  endPoint = 198.51.100.7:51821\r\nEndpoint = 203.0.113.1:1\n", {kServer, 51821}},
        {"Endpoint = [2001:db8::1]:51820\n", {std::nullopt, 51820}},
        {"Endpoint = vpn.example\n", {}},
        {"Endpoint 198.51.100.7:51820\n", {}},
        {"Endpoint = localhost:abc\n", {kLoopback, std::nullopt}},
        {"Endpoint = 198.51.100.7: +443 \n", {kServer, 443}},
        {"Endpoint = 198.51.100.7:65536\n", {kServer, std::nullopt}},
        {"Endpoint = [198.51.100.7]:443\n", {kServer, 443}},
        {"[Interface]\nPrivateKey = x\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        EXPECT_EQ(wireguard_endpoint(c.config), c.endpoint);
    }
}

TEST(ConnectEndpoints, OpenVpnTakesTheFirstRemoteLine) {
    // Unlike the WireGuard key, `remote` must be lower case and a whole word, so neither `Remote`
    // nor `remote-random` matches. A first line without a port does not borrow 1194 from the
    // second.
    const std::vector<Case> cases = {
        {"client\nremote 198.51.100.7\nremote 203.0.113.1 1194\n", {kServer, std::nullopt}},
        {"remote localhost 443 udp\n", {kLoopback, 443}},
        {"\tremote\t198.51.100.7\t+1195\n", {kServer, 1195}},
        {"Remote 198.51.100.7 443\nremote-random\n", {}},
        {"remote 198.51.100.7 port\n", {kServer, std::nullopt}},
        {"dev tun\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        EXPECT_EQ(openvpn_endpoint(c.config), c.endpoint);
    }
}

TEST(ConnectEndpoints, XrayTakesTheFirstServerEntry) {
    // An empty `vnext` falls through to `servers`. The port must be a JSON integer from the 16-bit
    // range: 443.0, -1 and 65536 give none, 65535 is still accepted.
    const std::vector<Case> cases = {
        {R"({"outbounds":[{"settings":{"vnext":[{"address":"198.51.100.7","port":443}]}}]})", {kServer, 443}},
        {R"({"outbounds":[{"settings":{"vnext":[],"servers":[{"address":"198.51.100.7","port":8388}]}}]})",
         {kServer, 8388}},
        {R"({"outbounds":[{"settings":{"vnext":[{"address":"198.51.100.7","port":443.0}]}}]})",
         {kServer, std::nullopt}},
        {R"({"outbounds":[{"settings":{"vnext":[{"address":"198.51.100.7","port":-1}]}}]})", {kServer, std::nullopt}},
        {R"({"outbounds":[{"settings":{"vnext":[{"address":"::1","port":65535}]}}]})", {std::nullopt, 65535}},
        {R"({"outbounds":[{"settings":{"vnext":[{"port":65536}]}}]})", {}},
        {"not json", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        EXPECT_EQ(xray_endpoint(c.config), c.endpoint);
    }
}

}  // namespace
