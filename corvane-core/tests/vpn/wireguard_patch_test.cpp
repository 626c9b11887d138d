// The WireGuard patch and the two port readers, as tables of whole texts.

#include "vpn/wireguard_patch.hpp"

#include <gtest/gtest.h>

using corvane_core::vpn::openvpn_remote_port;
using corvane_core::vpn::patch_wireguard_config;
using corvane_core::vpn::wireguard_endpoint_port;

namespace {

TEST(WireGuardPatch, Table) {
    const struct {
        const char* what;
        const char* in;
        bool ipv6;
        const char* out;
    } cases[] = {
        {"full tunnel without MTU or keep-alive",
         "[Interface]\nPrivateKey = k\nAddress = 10.0.0.2/32\n\n[Peer]\nPublicKey = p\nAllowedIPs = 0.0.0.0/0\n"
         "Endpoint = vpn.example:51820\n",
         true,
         "[Interface]\nMTU = 1380\nPrivateKey = k\nAddress = 10.0.0.2/32\n\n[Peer]\nPersistentKeepalive = 25\n"
         "PublicKey = p\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = vpn.example:51820\n"},
        {"CRLF line ends come out as LF; keys in any case; a keep-alive of 0 raised in place",
         "[Interface]\r\nmtu=1400\r\n[Peer]\r\nallowedips =0.0.0.0/0 , 10.0.0.0/8\r\npersistentkeepalive= 0", true,
         "[Interface]\nmtu=1400\n[Peer]\nAllowedIPs = 0.0.0.0/0 , 10.0.0.0/8, ::/0\nPersistentKeepalive = 25"},
        {"MTU before any header or in a peer does not count",
         "MTU = 1300\n[Interface]\nA = 1\n[Peer]\nMTU = 1200\nPersistentKeepalive = 5\n", true,
         "MTU = 1300\n[Interface]\nMTU = 1380\nA = 1\n[Peer]\nMTU = 1200\nPersistentKeepalive = 5\n"},
        {"keep-alive values other than 0 stay",
         "[Peer]\nPersistentKeepalive = 00\n[Peer]\nPersistentKeepalive = 0 # off\n[Peer]\nPersistentKeepalive = 0 = "
         "x\n",
         true,
         "[Peer]\nPersistentKeepalive = 00\n[Peer]\nPersistentKeepalive = 0 # off\n[Peer]\nPersistentKeepalive = 25\n"},
        {"two peers without any keep-alive get one each",
         "[Interface]\nMTU = 1420\n[Peer]\nPublicKey = a\n[peer]\nPublicKey = b\n", false,
         "[Interface]\nMTU = 1420\n[Peer]\nPersistentKeepalive = 25\nPublicKey = a\n[peer]\nPersistentKeepalive = 25\n"
         "PublicKey = b\n"},
        {"a keep-alive in one peer means none is inserted",
         "[Peer]\nPublicKey = a\n[Peer]\nPublicKey = b\nPersistentKeepalive = 15\n", false,
         "[Peer]\nPublicKey = a\n[Peer]\nPublicKey = b\nPersistentKeepalive = 15\n"},
        {"AllowedIPs with ::/0 already, or only other networks, untouched",
         "[Peer]\nPersistentKeepalive = 25\nAllowedIPs = 0.0.0.0/0,::/0\nAllowedIPs = 10.0.0.0/8, 0.0.0.0/1\n", true,
         "[Peer]\nPersistentKeepalive = 25\nAllowedIPs = 0.0.0.0/0,::/0\nAllowedIPs = 10.0.0.0/8, 0.0.0.0/1\n"},
        {"without the flag AllowedIPs stays", "[Peer]\nPersistentKeepalive = 25\nAllowedIPs = 0.0.0.0/0\n", false,
         "[Peer]\nPersistentKeepalive = 25\nAllowedIPs = 0.0.0.0/0\n"},
        {"AllowedIPs outside a peer untouched", "[Interface]\nMTU = 1\nAllowedIPs = 0.0.0.0/0\n", true,
         "[Interface]\nMTU = 1\nAllowedIPs = 0.0.0.0/0\n"},
        {"headers with more on the line open other sections, kept as written",
         "  [Interface]  \n[Peer] # main\nAllowedIPs = 0.0.0.0/0\n", true,
         "  [Interface]  \nMTU = 1380\n[Peer] # main\nAllowedIPs = 0.0.0.0/0\n"},
        {"lines are not trimmed on the way through", "  PrivateKey = k  \t\n", true, "  PrivateKey = k  \t\n"},
        {"empty text", "", true, ""},
        {"only a newline", "\n", true, "\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(patch_wireguard_config(c.in, c.ipv6), c.out) << c.what;
}

TEST(EnginePorts, OpenVpnRemoteLine) {
    const struct {
        const char* text;
        std::optional<uint16_t> port;
    } cases[] = {
        {"client\nremote vpn.example 1194 udp\nremote other 443\n", 1194},
        {"  remote\tvpn.example   +8443  \n", 8443},
        {"remote vpn.example\nremote other 443\n", std::nullopt},  // only the first remote line counts
        {"remote-random\nremote h 1195", 1195},
        {"Remote h 1194\n", std::nullopt},
        {"remote h 70000\n", std::nullopt},
        {"remote h 12ab\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(openvpn_remote_port(c.text), c.port) << c.text;
}

TEST(EnginePorts, WireGuardEndpoint) {
    const struct {
        const char* text;
        std::optional<uint16_t> port;
    } cases[] = {
        {"[Peer]\nEndpoint = vpn.example:51820\n", 51820},
        {"ENDPOINT=vpn.example: 4500 \n", 4500},
        {"\n   \nendpoint = [2001:db8::1]:51821\nEndpoint = h:1\n", 51821},
        {"EndpointX = h:7\n", 7},
        {"Endpoint = vpn.example\n", std::nullopt},
        {"Endpoint vpn.example:51820\n", std::nullopt},
        {"Endpoint = h:99999\nEndpoint = h:1\n", std::nullopt},
        {"[Peer]\nPublicKey = p\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(wireguard_endpoint_port(c.text), c.port) << c.text;
}

}  // namespace
