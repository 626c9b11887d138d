// Decoding of request payloads as the service sees them: what is accepted
// (with the value it gives) and the exact refusal text otherwise.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "common/ipc/messages.hpp"

namespace corvane_common::ipc {
void PrintTo(const ServiceRequest& r, std::ostream* os) { *os << r.to_json(); }
}  // namespace corvane_common::ipc

namespace {

using namespace corvane_common::ipc;
using Outcome = std::expected<ServiceRequest, std::string>;

constexpr std::string_view kAllVariants =
    "one of `ConnectWireGuard`, `ConnectOpenVpn`, `ConnectXray`, `Disconnect`, `GetStatus`, `AddBypassRoute`, "
    "`AddBypassRoutes`, `RemoveBypassRoute`, `EnableKillSwitch`, `DisableKillSwitch`, `Ping`";

Outcome ok(ServiceCommand command, std::string token = "", uint32_t version = 1) {
    return ServiceRequest{version, std::move(token), std::move(command)};
}
Outcome refused(std::string text) { return std::unexpected(std::move(text)); }
std::string nest(std::size_t n) { return std::string(n, '[') + std::string(n, ']'); }

struct Case {
    const char* name;
    std::string payload;
    Outcome expected;
};

void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = ServiceRequest::deserialize(c.payload);
        if (c.expected) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, *c.expected);
        } else {
            ASSERT_FALSE(got.has_value()) << got->to_json();
            EXPECT_EQ(got.error(), c.expected.error());
        }
    }
}

TEST(RequestDecode, AcceptedForms) {
    command::EnableKillSwitch armed_early{"", 0, "", {}, false};
    command::EnableKillSwitch full{"203.0.113.5", 65535, "corvane0", {"198.51.100.1", "198.51.100.2"}, true};
    run({
        {"ping without token", R"({"version":1,"command":{"type":"Ping"}})", ok(command::Ping{})},
        {"other command without token decodes too", R"({"version":1,"command":{"type":"GetStatus"}})",
         ok(command::GetStatus{})},
        {"member order free, tag after fields",
         R"({"command":{"ip":"10.0.0.1","type":"RemoveBypassRoute"},"token":"abc","version":1})",
         ok(command::RemoveBypassRoute{"10.0.0.1"}, "abc")},
        {"unknown members ignored and repeated, at both levels",
         R"({"x":1,"version":1,"x":{"y":[1,{"z":null}]},"command":{"extra":true,"type":"Disconnect","extra":[]},"x":"z"})",
         ok(command::Disconnect{})},
        {"fieldless variants ignore extra members",
         R"({"version":1,"command":{"type":"DisableKillSwitch","config":5,"ip":null}})",
         ok(command::DisableKillSwitch{})},
        {"kill switch defaults",
         R"({"version":1,"token":"t","command":{"type":"EnableKillSwitch","server_ip":"","server_port":0,"tunnel_interface":""}})",
         ok(armed_early, "t")},
        {"kill switch in full",
         R"({"version":1,"command":{"type":"EnableKillSwitch","allow_split_tunnel":true,"bypass_ips":["198.51.100.1","198.51.100.2"],"server_ip":"203.0.113.5","server_port":65535,"tunnel_interface":"corvane0"}})",
         ok(full)},
        {"empty ips list", R"({"version":1,"command":{"type":"AddBypassRoutes","ips":[],"gateway":"192.168.1.1"}})",
         ok(command::AddBypassRoutes{{}, "192.168.1.1"})},
        {"addresses kept as received",
         R"({"version":1,"command":{"type":"AddBypassRoute","ip":" not an ip ","gateway":""}})",
         ok(command::AddBypassRoute{" not an ip ", ""})},
        {"other versions decode", R"({"version":2,"command":{"type":"Ping"}})", ok(command::Ping{}, "", 2)},
        {"largest version", R"({"version":4294967295,"command":{"type":"Ping"}})",
         ok(command::Ping{}, "", 4294967295u)},
        {"white space around", " \t\r\n{ \"version\" : 1 ,\n\"command\" : { \"type\" : \"Ping\" } }\r\n\t ",
         ok(command::Ping{})},
        {"escapes decoded, text unchanged otherwise",
         R"({"version":1,"command":{"type":"ConnectXray","config_json":"{\"a\":\"\u00e9\ud83d\ude00\/\"}","xray_config_json":"é\n"}})",
         ok(command::ConnectXray{"{\"a\":\"\xC3\xA9\xF0\x9F\x98\x80/\"}", "\xC3\xA9\n"})},
        {"positional request", R"([1,"tok",{"type":"Ping"}])", ok(command::Ping{}, "tok")},
        {"positional command", R"({"version":1,"command":["AddBypassRoute","1.2.3.4","5.6.7.8"]})",
         ok(command::AddBypassRoute{"1.2.3.4", "5.6.7.8"})},
        {"positional kill switch without the optional tail", R"([1,"",["EnableKillSwitch","",0,""]])", ok(armed_early)},
        {"positional kill switch with bypass list only", R"([1,"",["EnableKillSwitch","",0,"",["1.1.1.1"]]])",
         ok(command::EnableKillSwitch{"", 0, "", {"1.1.1.1"}, false})},
        {"positional fieldless commands, name alone", R"([1,"",["Ping"]])", ok(command::Ping{})},
        {"positional fieldless command in an object request", R"({"version":1,"command":["DisableKillSwitch"]})",
         ok(command::DisableKillSwitch{})},
        {"lone surrogate in an unknown member", R"({"version":1,"command":{"type":"Ping"},"x":"\ud800"})",
         ok(command::Ping{})},
        {"lone surrogates in unknown keys, at both levels",
         R"({"\ud800":1,"version":1,"command":{"type":"Disconnect","x\udfff":0},"\udc00\ud800":[]})",
         ok(command::Disconnect{})},
        {"lone surrogates in members a command ignores",
         R"({"version":1,"command":{"type":"AddBypassRoute","ip":"1.1.1.1","note":["\ud800"],"gateway":"2.2.2.2"}})",
         ok(command::AddBypassRoute{"1.1.1.1", "2.2.2.2"})},
        {"nesting 127 deep in an unknown member", R"({"version":1,"command":{"type":"Ping"},"x":)" + nest(126) + "}",
         ok(command::Ping{})},
        {"nesting 127 deep inside the command", R"({"version":1,"command":{"type":"Ping","x":)" + nest(125) + "}}",
         ok(command::Ping{})},
    });
}

TEST(RequestDecode, RequestLevelRefusals) {
    run({
        {"zero bytes", "", refused("EOF while parsing a value at line 1 column 0")},
        {"white space only", " \n ", refused("EOF while parsing a value at line 2 column 1")},
        {"not an object", "5", refused("invalid type: integer `5`, expected struct ServiceRequest at line 1 column 1")},
        {"a string", R"("Ping")",
         refused(R"(invalid type: string "Ping", expected struct ServiceRequest at line 1 column 6)")},
        {"missing version named first", R"({"token":"t"})", refused("missing field `version` at line 1 column 13")},
        {"missing command", R"({"version":1})", refused("missing field `command` at line 1 column 13")},
        {"duplicate version", R"({"version":1,"version":1,"command":{"type":"Ping"}})",
         refused("duplicate field `version` at line 1 column 22")},
        {"positions count lines", "{\"version\":1,\n\"command\":{\"type\":\"Ping\"},\r\n  \"version\":1}",
         refused("duplicate field `version` at line 3 column 11")},
        {"duplicate token", R"({"token":"a","version":1,"token":"a"})",
         refused("duplicate field `token` at line 1 column 32")},
        {"duplicate command", R"({"version":1,"command":{"type":"Ping"},"command":{"type":"Ping"}})",
         refused("duplicate field `command` at line 1 column 48")},
        {"version too large", R"({"version":4294967296,"command":{"type":"Ping"}})",
         refused("invalid value: integer `4294967296`, expected u32 at line 1 column 21")},
        {"version negative", R"({"version":-1})",
         refused("invalid value: integer `-1`, expected u32 at line 1 column 13")},
        {"version with fraction", R"({"version":1.0})",
         refused("invalid type: floating point `1.0`, expected u32 at line 1 column 14")},
        {"version as text", R"({"version":"1"})",
         refused(R"(invalid type: string "1", expected u32 at line 1 column 14)")},
        {"token null", R"({"version":1,"token":null})",
         refused("invalid type: null, expected a string at line 1 column 25")},
        {"second document", R"({"version":1,"command":{"type":"Ping"}}{})",
         refused("trailing characters at line 1 column 40")},
        {"malformed value in an unknown member", R"({"version":1,"x":[1,,2],"command":{"type":"Ping"}})",
         refused("expected value at line 1 column 21")},
        {"malformed value inside the command", R"({"version":1,"command":{"type":"Ping","x":{"a" 1}}})",
         refused("expected `:` at line 1 column 48")},
        {"cut short", R"({"version":1,"command":{"type":"Ping"})",
         refused("EOF while parsing an object at line 1 column 38")},
        {"invalid UTF-8 in the token", "{\"version\":1,\"token\":\"a\xFF\"}",
         refused("invalid unicode code point at line 1 column 24")},
        {"lone leading surrogate in the token", R"({"version":1,"token":"\ud800","command":{"type":"Ping"}})",
         refused("lone leading surrogate in hex escape at line 1 column 29")},
        {"lone trailing surrogate in the token", R"({"version":1,"token":"\udc00","command":{"type":"Ping"}})",
         refused("invalid unicode code point at line 1 column 28")},
        {"nesting 128 deep", R"({"version":1,"command":{"type":"Ping"},"x":)" + nest(127) + "}",
         refused("recursion limit exceeded at line 1 column 170")},
        {"nesting 128 deep inside the command", R"({"version":1,"command":{"type":"Ping","x":)" + nest(126) + "}}",
         refused("recursion limit exceeded at line 1 column 168")},
    });
}

TEST(RequestDecode, CommandRefusals) {
    auto req = [](std::string command) { return R"({"version":1,"command":)" + command + "}"; };
    auto kill_switch = [&](std::string port) {
        return req(R"({"type":"EnableKillSwitch","server_ip":"","server_port":)" + port + R"(,"tunnel_interface":""})");
    };
    run({
        {"name in lower case", req(R"({"type":"ping"})"),
         refused(fmt::format("unknown variant `ping`, expected {} at line 1 column 37", kAllVariants))},
        {"command not an object", req("5"),
         refused("invalid type: integer `5`, expected internally tagged enum ServiceCommand at line 1 column 24")},
        {"command null", req("null"),
         refused("invalid type: null, expected internally tagged enum ServiceCommand at line 1 column 27")},
        {"type not a string", req(R"({"type":5})"),
         refused("invalid type: integer `5`, expected variant identifier at line 1 column 32")},
        {"type an object", req(R"({"type":{}})"),
         refused("invalid type: map, expected variant identifier at line 1 column 32")},
        {"no type", req(R"({"ip":"1.2.3.4"})"), refused("missing field `type` at line 1 column 39")},
        {"two type members naming the same variant", req(R"({"type":"Ping","type":"Ping"})"),
         refused("duplicate field `type` at line 1 column 44")},
        {"two config members", req(R"({"type":"ConnectOpenVpn","config":"a","config":"b"})"),
         refused("duplicate field `config` at line 1 column 74")},
        {"xray without configurations", req(R"({"type":"ConnectXray"})"),
         refused("missing field `config_json` at line 1 column 45")},
        {"xray with one configuration", req(R"({"type":"ConnectXray","config_json":"{}"})"),
         refused("missing field `xray_config_json` at line 1 column 64")},
        {"field faults reported at the end of the command", req(R"({"gateway":null,"type":"AddBypassRoute","ip":"x"})"),
         refused("invalid type: null, expected a string at line 1 column 72")},
        {"first fault in member order", req(R"({"type":"AddBypassRoute","gateway":5,"ip":6})"),
         refused("invalid type: integer `5`, expected a string at line 1 column 67")},
        {"port 65536", kill_switch("65536"),
         refused("invalid value: integer `65536`, expected u16 at line 1 column 107")},
        {"port -1", kill_switch("-1"), refused("invalid value: integer `-1`, expected u16 at line 1 column 104")},
        {"port 443.0", kill_switch("443.0"),
         refused("invalid type: floating point `443.0`, expected u16 at line 1 column 107")},
        {"port 4.43e2", kill_switch("4.43e2"),
         refused("invalid type: floating point `443.0`, expected u16 at line 1 column 108")},
        {"port as text", kill_switch(R"("443")"),
         refused(R"(invalid type: string "443", expected u16 at line 1 column 107)")},
        {"number among bypass addresses",
         req(R"({"type":"EnableKillSwitch","server_ip":"","server_port":1,"tunnel_interface":"","bypass_ips":["1.1.1.1",2]})"),
         refused("invalid type: integer `2`, expected a string at line 1 column 130")},
        {"ips not a list", req(R"({"type":"AddBypassRoutes","ips":"1.1.1.1","gateway":""})"),
         refused(R"(invalid type: string "1.1.1.1", expected a sequence at line 1 column 78)")},
        {"split-tunnel flag as text",
         req(R"({"type":"EnableKillSwitch","server_ip":"","server_port":1,"tunnel_interface":"","allow_split_tunnel":"true"})"),
         refused(R"(invalid type: string "true", expected a boolean at line 1 column 131)")},
        {"lone surrogate in a configuration, reported at the end of the command",
         req(R"({"type":"ConnectOpenVpn","config":"a\ud800b"})"),
         refused("lone leading surrogate in hex escape at line 1 column 68")},
        {"optional field given as null",
         req(R"({"type":"EnableKillSwitch","server_ip":"","server_port":1,"tunnel_interface":"","bypass_ips":null})"),
         refused("invalid type: null, expected a sequence at line 1 column 121")},
    });
}

TEST(RequestDecode, PositionalLengths) {
    run({
        {"must pass: xray with one element", R"([1,"",["ConnectXray","a"]])",
         refused("invalid length 1, expected struct variant ServiceCommand::ConnectXray with 2 elements at line 1 "
                 "column 25")},
        {"empty request array", "[]",
         refused("invalid length 0, expected struct ServiceRequest with 3 elements at line 1 column 2")},
        {"request without command", "[1]",
         refused("invalid length 2, expected struct ServiceRequest with 3 elements at line 1 column 3")},
        {"request too long", R"([1,"",{"type":"Ping"},null])",
         refused("invalid length 4, expected fewer elements in array at line 1 column 27")},
        {"empty command array", R"([1,"",[]])",
         refused("invalid length 0, expected internally tagged enum ServiceCommand at line 1 column 8")},
        {"command name not a string", R"([1,"",[5]])",
         refused("invalid type: integer `5`, expected variant identifier at line 1 column 8")},
        {"wireguard without config", R"([1,"",["ConnectWireGuard"]])",
         refused("invalid length 0, expected struct variant ServiceCommand::ConnectWireGuard with 1 element at line 1 "
                 "column 26")},
        {"openvpn without config", R"([1,"",["ConnectOpenVpn"]])",
         refused("invalid length 0, expected struct variant ServiceCommand::ConnectOpenVpn with 1 element at line 1 "
                 "column 24")},
        {"route without gateway", R"([1,"",["AddBypassRoute","1.1.1.1"]])",
         refused("invalid length 1, expected struct variant ServiceCommand::AddBypassRoute with 2 elements at line 1 "
                 "column 34")},
        {"routes without gateway", R"([1,"",["AddBypassRoutes",[]]])",
         refused("invalid length 1, expected struct variant ServiceCommand::AddBypassRoutes with 2 elements at line 1 "
                 "column 28")},
        {"route removal without address", R"([1,"",["RemoveBypassRoute"]])",
         refused("invalid length 0, expected struct variant ServiceCommand::RemoveBypassRoute with 1 element at line 1 "
                 "column 27")},
        {"kill switch without interface", R"([1,"",["EnableKillSwitch","",0]])",
         refused("invalid length 2, expected struct variant ServiceCommand::EnableKillSwitch with 5 elements at line 1 "
                 "column 31")},
        {"kill switch too long", R"([1,"",["EnableKillSwitch","",0,"",[],false,1]])",
         refused("invalid length 6, expected fewer elements in array at line 1 column 45")},
        {"xray too long", R"([1,"",["ConnectXray","a","b","c"]])",
         refused("invalid length 3, expected fewer elements in array at line 1 column 33")},
        {"ping too long", R"([1,"",["Ping",1,{"a":[]}]])",
         refused("invalid length 2, expected fewer elements in array at line 1 column 25")},
        {"ping too long in an object request", R"({"version":1,"command":["Ping","extra"]})",
         refused("invalid length 1, expected fewer elements in array at line 1 column 39")},
        {"disconnect too long", R"([1,"tok",["Disconnect",1,2]])",
         refused("invalid length 2, expected fewer elements in array at line 1 column 27")},
        {"disconnect too long in an object request", R"({"version":1,"token":"tok","command":["Disconnect",[]]})",
         refused("invalid length 1, expected fewer elements in array at line 1 column 54")},
        {"status too long", R"([1,"",["GetStatus",{},{}]])",
         refused("invalid length 2, expected fewer elements in array at line 1 column 25")},
        {"status too long in an object request", R"({"version":1,"command":["GetStatus",{}]})",
         refused("invalid length 1, expected fewer elements in array at line 1 column 39")},
        {"kill switch off too long", R"([1,"",["DisableKillSwitch",null]])",
         refused("invalid length 1, expected fewer elements in array at line 1 column 32")},
        {"kill switch off too long, by a lone surrogate", R"({"version":1,"command":["DisableKillSwitch","\ud800"]})",
         refused("invalid length 1, expected fewer elements in array at line 1 column 53")},
        {"lone surrogate in an address", R"({"version":1,"command":["RemoveBypassRoute","\ud800"]})",
         refused("lone leading surrogate in hex escape at line 1 column 53")},
        {"element type checked before length", R"([1,"",["ConnectXray",1]])",
         refused("invalid type: integer `1`, expected a string at line 1 column 23")},
    });
}

// A frame's worth of members must cost about what its bytes cost: the
// service reads requests on its only thread. Every key notes where it ends,
// so the reader's line counting is what many members would make quadratic;
// its work is counted in bytes, not timed.
TEST(RequestDecode, FullFrameOfMembersCountsLinesInLinearWork) {
    const struct {
        const char* name;
        std::string head, member, tail;
    } cases[] = {
        {"unknown request members", R"({"version":1,"command":{"type":"Ping"})", R"(,"a":0)", "}"},
        {"collected command members", R"({"version":1,"command":{"type":"Ping")", R"(,"a":0)", "}}"},
        {"members on lines of their own", R"({"version":1,"command":{"type":"Ping")", ",\n\"a\":0", "}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string payload = c.head;
        while (payload.size() + c.member.size() + c.tail.size() <= MAX_MESSAGE_SIZE) payload += c.member;
        payload += c.tail;
        corvane_common::json::Reader reader(payload);
        auto got = ServiceRequest::deserialize(reader);
        ASSERT_TRUE(got.has_value()) << got.error().text();
        EXPECT_EQ(*got, *ok(command::Ping{}));
        EXPECT_TRUE(reader.finish().has_value());
        EXPECT_LE(reader.position_work(), 2 * payload.size());
    }
}

}  // namespace
