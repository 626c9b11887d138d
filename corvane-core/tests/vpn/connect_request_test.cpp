// The front end's connect request and its protocol, read from parsed
// values: texts without positions.

#include "vpn/connect_request.hpp"

#include <gtest/gtest.h>

using corvane_core::vpn::ConnectRequest;
using corvane_core::vpn::SplitTunnelConfig;
using corvane_core::vpn::SplitTunnelMode;
using corvane_core::vpn::VpnProtocol;

namespace {

// The names stand in declared order, which is part of the error text.
constexpr std::string_view kProtocols = "one of `openvpn`, `wireguard`, `xray`, `shadowsocks`";

// Flattens a result into one line so that the table can compare successes and errors alike. Mode
// exclude with the apps a and b gives "/split:exclude,a,b" after the server and protocol. An error
// is returned as it is, without the "ok:" in front.
std::string outcome(const char* json) {
    // The parser throws on malformed text, so each row has to be valid JSON; what is tested is the
    // step from parsed value to request.
    auto got = ConnectRequest::deserialize(nlohmann::json::parse(json));
    if (!got) return got.error();
    std::string out = "ok:" + got->server_id + "/" + std::string(got->protocol.wire_text());
    // A missing or null split_tunnel adds nothing, while an empty array counts as given and shows
    // as "/split:off", the default mode with no apps.
    if (got->split_tunnel) {
        out += "/split:" + std::string(got->split_tunnel->mode.wire_text());
        for (const auto& app : got->split_tunnel->apps) out += "," + app;
    }
    if (got->saved_server) out += "/saved:" + got->saved_server->id;
    return out;
}

// A request may be an object or an array in the order server_id, protocol, split_tunnel,
// saved_server. The last two may be left off an array, so two elements are enough, one is too few
// and five are too many. Unknown object fields are skipped. A protocol or mode is either its exact
// lower-case name or a map with that name as its single key and null as the value; {} and two keys
// fail alike. The split-tunnel part follows the same object and array rules, and each of its
// fields has a default.
TEST(ConnectRequest, DecodingTable) {
    const struct {
        const char* json;
        std::string expected;
    } cases[] = {
        {R"({"server_id":"de-1","protocol":"xray"})", "ok:de-1/xray"},
        {R"({"server_id":"de-1","protocol":{"shadowsocks":null},"split_tunnel":null,"saved_server":null,"x":1})",
         "ok:de-1/shadowsocks"},
        {R"({"server_id":"a","protocol":"wireguard","split_tunnel":[],"saved_server":{"id":"a","country":"DE"}})",
         "ok:a/wireguard/split:off/saved:a"},
        {R"({"server_id":"a","protocol":"openvpn","split_tunnel":{"mode":"include"}})", "ok:a/openvpn/split:include"},
        {R"({"server_id":"a","protocol":"xray","split_tunnel":{"apps":["x.exe"],"other":5}})",
         "ok:a/xray/split:off,x.exe"},
        {R"({"server_id":"a","protocol":"xray","split_tunnel":{"mode":{"exclude":null},"apps":["a","b"]}})",
         "ok:a/xray/split:exclude,a,b"},
        {R"({"server_id":"a","protocol":"xray","split_tunnel":["exclude",["c"]]})", "ok:a/xray/split:exclude,c"},
        {R"(["a","xray"])", "ok:a/xray"},
        {R"(["a","xray",null,{"country":"DE","id":"a"}])", "ok:a/xray/saved:a"},
        {R"(["a"])", "invalid length 1, expected struct ConnectRequest with 4 elements"},
        {R"(["a","xray",null,null,1])", "invalid length 5, expected fewer elements in array"},
        {R"({"protocol":"xray"})", "missing field `server_id`"},
        {R"({"server_id":"a"})", "missing field `protocol`"},
        {R"({"server_id":5,"protocol":"xray"})", "invalid type: integer `5`, expected a string"},
        {R"({"server_id":"a","protocol":"Shadowsocks"})",
         "unknown variant `Shadowsocks`, expected " + std::string(kProtocols)},
        {R"({"server_id":"a","protocol":{}})", "invalid value: map, expected map with a single key"},
        {R"({"server_id":"a","protocol":{"xray":null,"openvpn":null}})",
         "invalid value: map, expected map with a single key"},
        {R"({"server_id":"a","protocol":{"xray":1}})", "invalid type: integer `1`, expected unit variant"},
        {R"({"server_id":"a","protocol":2})", "invalid type: integer `2`, expected string or map"},
        {R"({"server_id":"a","protocol":"xray","split_tunnel":{"mode":"on"}})",
         "unknown variant `on`, expected one of `off`, `exclude`, `include`"},
        {R"({"server_id":"a","protocol":"xray","split_tunnel":{"mode":3}})",
         "invalid type: integer `3`, expected string or map"},
        {R"({"server_id":"a","protocol":"xray","split_tunnel":{"apps":"x.exe"}})",
         "invalid type: string \"x.exe\", expected a sequence"},
        {R"({"server_id":"a","protocol":"xray","split_tunnel":{"apps":["x",1]}})",
         "invalid type: integer `1`, expected a string"},
        {R"({"server_id":"a","protocol":"xray","split_tunnel":["off",[],1]})",
         "invalid length 3, expected fewer elements in array"},
        {R"({"server_id":"a","protocol":"xray","split_tunnel":true})",
         "invalid type: boolean `true`, expected struct SplitTunnelConfig"},
        {R"({"server_id":"a","protocol":"xray","saved_server":{"id":"a"}})", "missing field `country`"},
        {R"("a")", "invalid type: string \"a\", expected struct ConnectRequest"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.json), c.expected) << c.json;
}

// The two names differ for the first two protocols: the front end sends "openvpn" and "wireguard",
// while the back-end path and the cache file names use "ovpn" and "wg". Mixing them up would ask
// for the wrong path or miss a cached file.
TEST(ConnectRequest, ProtocolNamesInDeclaredOrder) {
    const struct {
        VpnProtocol protocol;
        const char* wire;
        const char* api;
    } cases[] = {
        {VpnProtocol::openvpn, "openvpn", "ovpn"},
        {VpnProtocol::wireguard, "wireguard", "wg"},
        {VpnProtocol::xray, "xray", "xray"},
        {VpnProtocol::shadowsocks, "shadowsocks", "shadowsocks"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.protocol.wire_text(), c.wire);
        EXPECT_EQ(c.protocol.api_name(), c.api);
        // The wire name is read back to the same value, so writing and reading cannot drift apart
        // unnoticed.
        EXPECT_EQ(VpnProtocol::deserialize(nlohmann::json(c.wire)).value(), c.protocol);
    }
    EXPECT_EQ(SplitTunnelMode::deserialize(nlohmann::json::parse(R"({"exclude":null})")).value(),
              SplitTunnelMode::exclude);
    // A default-made value is JSON null. It decodes successfully to an empty optional, which is
    // not the same as an error, for which value() would throw.
    EXPECT_EQ(SplitTunnelConfig::deserialize(nlohmann::json()).value(), std::nullopt);
}

}  // namespace
