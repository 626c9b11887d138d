// The application's reading of answer payloads.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "common/ipc/messages.hpp"

namespace {

using namespace corvane_common::ipc;
using ParseOutcome = std::expected<ServiceResponse, std::string>;

// An unknown state is refused with the accepted names spelled out, so this text goes into the
// expected message by way of fmt::format. The order and the backquotes must match the parser's
// list exactly, since the whole message is compared.
constexpr std::string_view kStates = "one of `disconnected`, `connecting`, `connected`, `disconnecting`, `error`";

// Builds an expected status from the three members that the rows vary most. The others keep the
// values of a fresh VpnServiceStatus, which is how the table states that absent and null members
// leave the defaults alone.
VpnServiceStatus status(ConnectionState state, std::optional<TunnelProtocol> protocol = {}, bool kill = false) {
    VpnServiceStatus s;
    s.state = state;
    s.protocol = protocol;
    s.kill_switch_active = kill;
    return s;
}
ParseOutcome with(VpnServiceStatus s) { return ServiceResponse::with_status(std::move(s)); }
ParseOutcome refused_answer(std::string text) { return std::unexpected(std::move(text)); }
// Puts a status into a successful answer. The text before it is 25 characters long, so the status
// starts at column 26 of the payload: for `5` the error is at column 26, and for `{"state":2}` the
// digit is at 26 + 9 = 35.
std::string answer(std::string status_json) { return R"({"success":true,"status":)" + status_json + "}"; }

TEST(ResponseParse, Table) {
    auto up = status(ConnectionState::connected, TunnelProtocol::xray, true);
    up.connected_since = "2025-03-01T08:15:02+00:00";
    auto counted = status(ConnectionState::connected);
    // The largest 64-bit unsigned value, 2^64 - 1, which a detour through a double or a signed
    // integer would not keep.
    counted.bytes_in = 18446744073709551615u;
    // An explicit zero, set apart from a counter that the answer leaves out.
    counted.bytes_out = 0;
    auto positional = status(ConnectionState::connecting, TunnelProtocol::wireguard);
    positional.error_message = "e";
    // Expected errors are full messages, position included, so changing a payload's length moves
    // its column. A faulty scalar is reported at its last character, a missing field at the
    // closing brace and a repeated one at the end of the second key. In positional form the
    // kill-switch flag comes seventh and may be left out: six elements pass, five are refused, and
    // so are eight. The answer itself has no positional form, hence the refusal of `[true]` at its
    // bracket.
    const struct {
        const char* name;
        std::string payload;
        ParseOutcome expected;
    } cases[] = {
        {"connected status, other members absent",
         answer(
             R"({"state":"connected","protocol":"xray","connected_since":"2025-03-01T08:15:02+00:00","kill_switch_active":true})"),
         with(up)},
        {"nulls give none", answer(R"({"state":"error","protocol":null,"connected_since":null,"error_message":null})"),
         with(status(ConnectionState::error))},
        {"state as a one-member object", answer(R"({"state":{"error":null}})"), with(status(ConnectionState::error))},
        {"unknown status members skipped", answer(R"({"x":5,"state":"disconnected","y":{"z":[1]},"x":null})"),
         with(status(ConnectionState::disconnected))},
        {"largest counter", answer(R"({"state":"connected","bytes_in":18446744073709551615,"bytes_out":0})"),
         with(counted)},
        {"status null", R"({"success":false,"status":null,"error":"Authentication failed"})",
         ServiceResponse::failure("Authentication failed")},
        {"error null, unknown answer members", R"({"extra":1,"success":true,"error":null})", ServiceResponse::ok()},
        {"white space around", " \n{\"success\":true}\r\n ", ServiceResponse::ok()},
        {"positional status, flag left out", answer(R"(["connecting","wireguard",null,"e",null,null])"),
         with(positional)},
        {"state in another case", answer(R"({"state":"Connected"})"),
         refused_answer(fmt::format("unknown variant `Connected`, expected {} at line 1 column 45", kStates))},
        {"state missing", answer(R"({"protocol":"xray"})"),
         refused_answer("missing field `state` at line 1 column 44")},
        {"state a number", answer(R"({"state":2})"), refused_answer("expected value at line 1 column 35")},
        {"state object with a value", answer(R"({"state":{"error":1}})"),
         refused_answer("invalid type: integer `1`, expected unit variant at line 1 column 44")},
        {"protocol unknown", answer(R"({"state":"connected","protocol":"Xray"})"),
         refused_answer("unknown variant `Xray`, expected one of `wireguard`, `openvpn`, `xray` at line 1 column 63")},
        {"negative counter", answer(R"({"state":"connected","bytes_in":-1})"),
         refused_answer("invalid value: integer `-1`, expected u64 at line 1 column 59")},
        {"fractional counter", answer(R"({"state":"connected","bytes_in":1.5})"),
         refused_answer("invalid type: floating point `1.5`, expected u64 at line 1 column 60")},
        {"kill-switch flag null", answer(R"({"state":"connected","kill_switch_active":null})"),
         refused_answer("invalid type: null, expected a boolean at line 1 column 71")},
        {"status of another type", answer("5"),
         refused_answer("invalid type: integer `5`, expected struct VpnServiceStatus at line 1 column 26")},
        {"positional status too short", answer(R"(["connected",null,null,null,null])"),
         refused_answer("invalid length 5, expected struct VpnServiceStatus with 7 elements at line 1 column 58")},
        {"positional status too long", answer(R"(["connected",null,null,null,null,null,false,1])"),
         refused_answer("invalid length 8, expected fewer elements in array at line 1 column 71")},
        {"success missing", R"({"error":"x"})", refused_answer("missing field `success` at line 1 column 13")},
        {"success twice", R"({"success":true,"success":true})",
         refused_answer("duplicate field `success` at line 1 column 25")},
        {"answer not an object", R"([true])",
         refused_answer("invalid type: sequence, expected struct ServiceResponse at line 1 column 1")},
        {"text after the answer", R"({"success":true} x)", refused_answer("trailing characters at line 1 column 18")},
        {"error not a text", R"({"success":false,"error":5})",
         refused_answer("invalid type: integer `5`, expected a string at line 1 column 26")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parse_response(c.payload);
        // The expected outcome picks the branch. Both branches assert has_value() first, because
        // reading the value or the error of an expected that holds the other one is undefined. A
        // failed assertion ends the test and skips the later rows, while a failed comparison lets
        // the loop go on.
        if (c.expected) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, *c.expected);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.expected.error());
        }
    }
}

// Encodes responses and parses them back, so that writer and reader are held to the same member
// names, enum spellings and escapes without fixing the JSON text here.
TEST(ResponseParse, ReadsWhatTheServiceWrites) {
    auto full = status(ConnectionState::disconnecting, TunnelProtocol::openvpn, true);
    // The fraction has trailing zeros and an offset, and must come back character for character;
    // reformatting it as a time on the way would show up here.
    full.connected_since = "2025-03-01T08:15:02.000000100+00:00";
    // Mixes characters that JSON requires to be escaped (quote, backslash, newline, 0x01) with a
    // slash and a two-byte UTF-8 letter, so that escaping and decoding must undo each other.
    full.error_message = "quote \" backslash \\ line\n\x01 /\xC3\xA9";
    full.bytes_in = 7;
    full.bytes_out = 9;
    for (const auto& response :
         {ServiceResponse::ok(), ServiceResponse::failure("Rate limited"),
          ServiceResponse::with_status(VpnServiceStatus{}), ServiceResponse::with_status(full)}) {
        auto f = response.encode_frame();
        // The payload starts after the first four bytes of the frame, and parse_response takes the
        // payload alone. The view points into `f`, which therefore has to stay alive during the
        // call, and the subtraction relies on a frame of at least four bytes.
        auto back = parse_response(std::string_view(reinterpret_cast<const char*>(f.data()) + 4, f.size() - 4));
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(*back, response);
    }
}

}  // namespace
