// The answer to OpenVPN's `state` query, where a notification may carry the
// server's text.

#include "engines/openvpn_management.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace management = corvane_service::engines::openvpn_management;

// One reply and what must be read from it. The remote address is expected to be empty in the rows
// where the tunnel is not up.
struct StateCase {
    const char* name;
    const char* reply;
    bool up;
    // Tells a finished answer from one still arriving: it needs END on a line of its own, whatever
    // the state is.
    bool replied;
    const char* remote;
};

class StateReply : public ::testing::TestWithParam<StateCase> {};

TEST_P(StateReply, OnlyTheStateLineCounts) {
    const auto& c = GetParam();
    const auto answer = management::parse_state(c.reply);
    EXPECT_EQ(answer.up, c.up);
    EXPECT_EQ(answer.replied, c.replied);
    EXPECT_EQ(answer.remote, c.remote);
}

// In a state line the time comes first, the state second and the server's address fifth. Without
// the time, CONNECTED stands first and does not count, though the reply is complete. A CONNECTED
// line with no END after it gives neither up nor an address.
INSTANTIATE_TEST_SUITE_P(
    Replies, StateReply,
    ::testing::Values(
        StateCase{"Connected", "1700000000,CONNECTED,SUCCESS,10.8.0.2,198.51.100.1,1194,,\r\nEND\r\n", true, true,
                  "198.51.100.1"},
        StateCase{"Reconnecting", "1700000000,RECONNECTING,ping-restart,,,,,\r\nEND\r\n", false, true, ""},
        StateCase{"ServerTextInANotification",
                  ">INFOMSG:1,CONNECTED,SUCCESS,10.8.0.2,203.0.113.9\r\n"
                  "1700000000,GET_CONFIG,,,,,,\r\nEND\r\n",
                  false, true, ""},
        StateCase{"NotificationAfterTheStateLine",
                  "1700000000,CONNECTED,SUCCESS,10.8.0.2,198.51.100.1,1194,,\r\n>INFOMSG:x\r\nEND\r\n", true, true,
                  "198.51.100.1"},
        StateCase{"CutBeforeItsEnd", "1700000000,CONNECTED,SUCCESS,10.8.0.2,198.51.100.1", false, false, ""},
        StateCase{"EndOnlyInsideALine", ">INFOMSG:END\r\n1700000000,CONNECTED,SUCCESS,10.8.0.2,x,1194", false, false,
                  ""},
        StateCase{"NoTimeBeforeTheState", "CONNECTED,SUCCESS,10.8.0.2,198.51.100.1\r\nEND\r\n", false, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
