// The bytes both programs put on the pipe: the service's answers and the
// application's requests.

#include <gtest/gtest.h>

#include <string>

#include "common/ipc/messages.hpp"

namespace {

using namespace corvane_common::ipc;

std::string bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }
std::string payload_of(const std::vector<uint8_t>& frame_bytes) {
    EXPECT_GE(frame_bytes.size(), 4u);
    EXPECT_EQ(read_length(frame_bytes.data()), frame_bytes.size() - 4);
    return bytes(frame_bytes).substr(4);
}

TEST(AnswerEncode, NeverUpStatusGoldenFrame) {
    const std::string json =
        R"({"success":true,"status":{"state":"disconnected","protocol":null,"connected_since":null,)"
        R"("error_message":null,"kill_switch_active":false}})";
    ASSERT_EQ(json.size(), 137u);
    EXPECT_EQ(bytes(ServiceResponse::with_status(VpnServiceStatus{}).encode_frame()),
              std::string("\x89\0\0\0", 4) + json);
}

TEST(AnswerEncode, MembersOrderAndAbsentValues) {
    VpnServiceStatus up;
    up.state = ConnectionState::connected;
    up.protocol = TunnelProtocol::xray;
    up.connected_since = "2025-03-01T08:15:02.120+00:00";
    up.bytes_in = 0;
    up.bytes_out = 18446744073709551615u;
    up.kill_switch_active = true;
    VpnServiceStatus failed;
    failed.state = ConnectionState::error;
    failed.protocol = TunnelProtocol::openvpn;
    failed.error_message = "Connection lost: <path> exited";
    const struct {
        const char* name;
        ServiceResponse response;
        const char* json;
    } cases[] = {
        {"plain success", ServiceResponse::ok(), R"({"success":true})"},
        {"error answer holds only success and error", ServiceResponse::failure("VPN is busy"),
         R"({"success":false,"error":"VPN is busy"})"},
        {"counters written, zero included", ServiceResponse::with_status(up),
         R"({"success":true,"status":{"state":"connected","protocol":"xray","connected_since":"2025-03-01T08:15:02.120+00:00",)"
         R"("error_message":null,"bytes_in":0,"bytes_out":18446744073709551615,"kill_switch_active":true}})"},
        {"error state", ServiceResponse::with_status(failed),
         R"({"success":true,"status":{"state":"error","protocol":"openvpn","connected_since":null,)"
         R"("error_message":"Connection lost: <path> exited","kill_switch_active":false}})"},
        {"status and error together keep the order", ServiceResponse{false, VpnServiceStatus{}, "x"},
         R"({"success":false,"status":{"state":"disconnected","protocol":null,"connected_since":null,)"
         R"("error_message":null,"kill_switch_active":false},"error":"x"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(payload_of(c.response.encode_frame()), c.json);
    }
}

TEST(AnswerEncode, StringEscapes) {
    const struct {
        const char* name;
        std::string text;
        std::string written;
    } cases[] = {
        {"the escape case", "a\"b\\c\n\x01/\xC3\xA9",
         R"(a\"b\\c\n\u0001/)"
         "\xC3\xA9"},
        {"short escapes", "\b\t\n\f\r", R"(\b\t\n\f\r)"},
        {"other control characters in lowercase hex", std::string("\0\x0b\x1f", 3), R"(\u0000\u000b\u001f)"},
        {"DEL and non-ASCII unchanged", "\x7f\xE2\x82\xAC\xF0\x9F\x98\x80", "\x7f\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"invalid UTF-8 becomes U+FFFD", "a\xFFz", "a\xEF\xBF\xBDz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(payload_of(ServiceResponse::failure(c.text).encode_frame()),
                  R"({"success":false,"error":")" + c.written + R"("})");
    }
}

TEST(RequestWrite, TypeFirstThenFieldsInTableOrder) {
    const struct {
        ServiceCommand command;
        const char* json;
    } cases[] = {
        {command::ConnectWireGuard{"[Interface]\nPrivateKey = x"},
         R"({"type":"ConnectWireGuard","config":"[Interface]\nPrivateKey = x"})"},
        {command::ConnectOpenVpn{"client"}, R"({"type":"ConnectOpenVpn","config":"client"})"},
        {command::ConnectXray{"{\"a\":1}", "{}"},
         R"({"type":"ConnectXray","config_json":"{\"a\":1}","xray_config_json":"{}"})"},
        {command::Disconnect{}, R"({"type":"Disconnect"})"},
        {command::GetStatus{}, R"({"type":"GetStatus"})"},
        {command::AddBypassRoute{"1.2.3.4", "192.168.1.1"},
         R"({"type":"AddBypassRoute","ip":"1.2.3.4","gateway":"192.168.1.1"})"},
        {command::AddBypassRoutes{{}, "192.168.1.1"}, R"({"type":"AddBypassRoutes","ips":[],"gateway":"192.168.1.1"})"},
        {command::AddBypassRoutes{{"1.1.1.1", "8.8.8.8"}, "g"},
         R"({"type":"AddBypassRoutes","ips":["1.1.1.1","8.8.8.8"],"gateway":"g"})"},
        {command::RemoveBypassRoute{"1.2.3.4"}, R"({"type":"RemoveBypassRoute","ip":"1.2.3.4"})"},
        {command::EnableKillSwitch{"203.0.113.5", 443, "corvane-tun", {"10.0.0.1"}, true},
         R"({"type":"EnableKillSwitch","server_ip":"203.0.113.5","server_port":443,"tunnel_interface":"corvane-tun",)"
         R"("bypass_ips":["10.0.0.1"],"allow_split_tunnel":true})"},
        {command::DisableKillSwitch{}, R"({"type":"DisableKillSwitch"})"},
        {command::Ping{}, R"({"type":"Ping"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        ServiceRequest request{PROTOCOL_VERSION, "0123456789abcdef0123456789abcdef", c.command};
        std::string expected =
            std::string(R"({"version":1,"token":"0123456789abcdef0123456789abcdef","command":)") + c.json + "}";
        EXPECT_EQ(payload_of(request.encode_frame()), expected);
        // What the application writes, the service reads back unchanged.
        auto back = ServiceRequest::deserialize(request.to_json());
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(*back, request);
    }
}

TEST(Frame, LengthPrefixAndLimit) {
    auto f = frame("abc");
    EXPECT_EQ(bytes(f), std::string("\x03\0\0\0abc", 7));
    const struct {
        uint8_t prefix[4];
        std::expected<uint32_t, std::string> expected;
    } cases[] = {
        {{0, 0, 0, 0}, 0u},
        {{0x00, 0x00, 0x10, 0x00}, 1'048'576u},
        {{0x01, 0x00, 0x10, 0x00}, std::unexpected("Message too large: 1048577 bytes (max 1048576)")},
        {{0xff, 0xff, 0xff, 0xff}, std::unexpected("Message too large: 4294967295 bytes (max 1048576)")},
        {{0x04, 0x03, 0x02, 0x01}, std::unexpected("Message too large: 16909060 bytes (max 1048576)")},
    };
    for (const auto& c : cases) EXPECT_EQ(read_checked_length(c.prefix), c.expected);
}

}  // namespace
