// What the supervision finds on each engine's tunnel: the WireGuard
// handshake age with a fake `wg` and injected clocks, ended engines and a
// missing TUN interface.

#include "support/machine.hpp"
#include "support/run_async.hpp"

#include "common/log.hpp"
#include "engines/wireguard_tunnel.hpp"
#include "platform/process.hpp"
#include "tunnel/rfc3339_parse.hpp"
#include "tunnel/vpn_handler.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include "support/service_names.hpp"

namespace {

using namespace test_support;
using corvane_common::ipc::ConnectionState;
using corvane_common::ipc::TunnelProtocol;
namespace logging = corvane_common::logging;

// Answers `wg show corvane0 latest-handshakes` and `... transfer` as told;
// every other program succeeds without output.
class FakeWg : public CommandRunner {
public:
    // An empty optional means that `wg` cannot be started, which differs from the default, a run
    // that prints nothing.
    std::optional<CommandOutput> handshakes = CommandOutput{};
    std::optional<CommandOutput> transfer = CommandOutput{};
    // Mutable because `run_with_timeout` is const. It holds arguments without the program's name,
    // so calls of `wg` and `wireguard` land in one list, in the order they were made.
    mutable std::vector<std::vector<std::string>> ran;

    std::expected<CommandOutput, CommandError> run_with_timeout(const Command& command, uint64_t) const override {
        ran.push_back(command.args);
        for (const auto& [query, answer] :
             {std::pair{"latest-handshakes", &handshakes}, std::pair{"transfer", &transfer}}) {
            // The whole argument list must match, so a query for another interface or with an
            // extra argument falls through to the empty success below.
            if (command.args != std::vector<std::string>{"show", "corvane0", query}) continue;
            if (!*answer) return std::unexpected(CommandError{CommandError::Kind::spawn_failed, 2, "not found"});
            return **answer;
        }
        return CommandOutput{};
    }
};

// Wires a handler to a temporary folder, a fake command runner and clocks that move only when a
// test moves them. `steady` measures how long a condition has lasted, `wall` is what Unix time
// stamps are compared with.
class Supervision : public ::testing::Test {
protected:
    TempMachine machine;
    std::shared_ptr<logging::MemorySink> log = std::make_shared<logging::MemorySink>();
    std::shared_ptr<FakeWg> wg = std::make_shared<FakeWg>();
    VpnHandler handler;
    std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
    // 2025-03-01T08:15:02Z
    std::chrono::system_clock::time_point wall =
        std::chrono::system_clock::time_point(std::chrono::seconds(1740816902));
    // Stands for the state of the tunnel service; false means it has stopped.
    bool running = true;

    void SetUp() override {
        logging::install({logging::Filter::parse("debug"), logging::Colour::never, log});
        fs::create_directories(machine.data() / "control");
        handler.data_dir = machine.data();
        handler.wireguard_dir = machine.data() / "wireguard";
        handler.cancel_path = machine.data() / "control" / "cancel";
        handler.routes = RouteManager(machine.data() / "bypass_routes.txt");
        handler.service_folder = machine.root();
        handler.runner = wg;
        // The lambdas capture the fixture rather than a value, so a test that changes `steady`,
        // `wall` or `running` is heeded at the handler's next call.
        handler.steady_now = [this] { return steady; };
        handler.wall_now = [this] { return wall; };
        handler.wireguard_running = [this] { return running; };
    }
    // Logging is global to the process: without this, later tests would go on writing to this
    // test's sink.
    void TearDown() override { logging::install(logging::Config{}); }

    // Sets the connected state directly, with no engine started. Clearing the stale timer lets
    // every row of a table start afresh, also after a row that ended in a loss.
    void connect_wireguard(std::optional<std::string> since) {
        handler.state = ConnectionState::connected;
        handler.protocol = TunnelProtocol::wireguard;
        handler.connected_since = std::move(since);
        handler.handshake_stale_since.reset();
    }
    // One check, 10 s after the last one.
    void tick() {
        // Only `steady` moves. `wall` stands still, so a handshake that is 241 s old keeps that
        // age, and the expected reason its number, while the stale timer runs on.
        steady += std::chrono::seconds(10);
        run_async(handler.supervise());
    }
    void handshakes(std::string output, uint32_t exit_code = 0) {
        wg->handshakes = CommandOutput{exit_code, std::move(output), ""};
    }
    // The Unix second that lies this far before `wall`: `ago(10)` is 1740816892. A negative
    // argument gives a time in the future.
    [[nodiscard]] std::string ago(int seconds) const {
        return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count() -
                              seconds);
    }
};

TEST_F(Supervision, HandshakeLinesAreReadByTheirSecondField) {
    // The value is an unsigned 64-bit number that may carry a plus sign. 18446744073709551616 is
    // 2^64, one too many, and gives nothing rather than wrapping round to 0. A written 0 is a
    // value of its own, which the supervision takes as no handshake yet.
    const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
        {"peerkey=\t1740816902", 1740816902},
        {"  peerkey=   +7  ", 7},
        {"peerkey=\t0", 0},
        {"peerkey=", std::nullopt},
        {"peerkey=\t-5", std::nullopt},
        {"peerkey=\t+", std::nullopt},
        {"peerkey=\t12a", std::nullopt},
        {"peerkey=\t18446744073709551616", std::nullopt},
    };
    for (const auto& [line, value] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(engines::wireguard_tunnel::parse_handshake_line(line), value);
    }
}

TEST_F(Supervision, AStaleHandshakeEndsTheTunnelOnceItHasLasted25Seconds) {
    struct Case {
        std::string name;
        std::optional<std::string> connected_since;
        std::string output;
        bool stale;
        std::string reason;  // when stale
    };
    // The newest handshake of all peers decides, and only an age above 240 s is stale. With no
    // handshake the age runs from `connected_since`: 08:10:00.5 to 08:15:02 gives 302 s, the
    // fraction being dropped, and 08:11:02 gives exactly 240 s, which still passes. With neither
    // time known, nothing can be called stale.
    const std::vector<Case> cases = {
        {"recent handshake", "2025-03-01T07:00:00+00:00", "a=\t" + ago(240) + "\nb=\t0\n", false, ""},
        {"newest of the peers counts", std::nullopt, "a=\t" + ago(500) + "\nb=\t" + ago(10) + "\n", false, ""},
        {"241 s old", std::nullopt, "a=\t" + ago(241) + "\n", true, "no WireGuard handshake for 241 s"},
        {"a handshake from the future is 0 s old", std::nullopt, "a=\t" + ago(-30) + "\n", false, ""},
        {"no handshake yet: age since connected", "2025-03-01T08:10:00.5+00:00", "a=\t0\n", true,
         "no WireGuard handshake for 302 s"},
        {"no handshake and connected 240 s", "2025-03-01T08:11:02Z", "a=\t0\n", false, ""},
        {"no handshake, connected_since absent", std::nullopt, "a=\t0\n", false, ""},
        {"no handshake, connected_since unreadable", "yesterday", "a=\t0\n", false, ""},
        {"an unparsable line is skipped", "2025-03-01T08:00:00+00:00", "a=\tsoon\nb\n", true,
         "no WireGuard handshake for 902 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connect_wireguard(c.connected_since);
        handshakes(c.output);
        tick();
        EXPECT_EQ(handler.handshake_stale_since.has_value(), c.stale);
        if (!c.stale) continue;
        // The staleness must last 25 s: 24 s later nothing happens yet.
        steady += std::chrono::seconds(14);
        run_async(handler.supervise());
        EXPECT_EQ(handler.state, ConnectionState::connected);
        // 14 s and 11 s make 25 s since the check that set `handshake_stale_since`, so reaching
        // the limit is enough.
        steady += std::chrono::seconds(11);
        run_async(handler.supervise());
        EXPECT_EQ(handler.state, ConnectionState::error);
        EXPECT_EQ(handler.error_message, "Connection lost: " + c.reason);
        // A loss clears what belonged to the connection; a timer left set would count against the
        // next one.
        EXPECT_FALSE(handler.protocol);
        EXPECT_FALSE(handler.connected_since);
        EXPECT_FALSE(handler.handshake_stale_since);
    }
}

TEST_F(Supervision, AFailingOrMissingWgCountsAsUpAndResetsTheStaleTimer) {
    const std::vector<std::pair<std::string, std::optional<CommandOutput>>> cases = {
        {"wg exits non-zero", CommandOutput{1, "", "Unable to access interface"}},
        {"wg cannot be started", std::nullopt},
    };
    for (const auto& [name, answer] : cases) {
        SCOPED_TRACE(name);
        connect_wireguard("2025-03-01T07:00:00+00:00");
        handshakes("a=\t0\n");
        tick();
        // The timer must be running before `wg` fails, or the reset checked below would prove
        // nothing.
        ASSERT_TRUE(handler.handshake_stale_since);
        wg->handshakes = answer;
        // Five checks span 50 s, twice the stale limit, so a timer that kept running through the
        // failures would have ended the tunnel.
        for (int i = 0; i < 5; ++i) tick();
        EXPECT_FALSE(handler.handshake_stale_since);
        EXPECT_EQ(handler.state, ConnectionState::connected);
    }
}

TEST_F(Supervision, AStoppedTunnelServiceIsALossAtOnce) {
    connect_wireguard("2025-03-01T08:15:00+00:00");
    // A handshake only 5 s old rules out staleness, leaving the stopped service as the one cause
    // of the loss.
    handshakes("a=\t" + ago(5) + "\n");
    fs::create_directories(machine.root() / "tools");
    fs::copy_file("/bin/true", machine.root() / "tools" / "wireguard");
    running = false;
    // One check is enough: the 25 s of patience are for stale handshakes, not for a service that
    // has stopped.
    tick();
    EXPECT_EQ(handler.state, ConnectionState::error);
    EXPECT_EQ(handler.error_message, "Connection lost: the WireGuard tunnel service stopped");
    auto said = log->messages();
    EXPECT_NE(std::find(said.begin(), said.end(),
                        "Tunnel supervision: the WireGuard tunnel service stopped, tearing the tunnel down"),
              said.end());
    // The teardown removed the tunnel service; no handshake was asked for.
    EXPECT_NE(
        std::find(wg->ran.begin(), wg->ran.end(), std::vector<std::string>{"/uninstalltunnelservice", "corvane0"}),
        wg->ran.end());
    EXPECT_EQ(
        std::find(wg->ran.begin(), wg->ran.end(), std::vector<std::string>{"show", "corvane0", "latest-handshakes"}),
        wg->ran.end());
}

TEST_F(Supervision, EndedEnginesAndAMissingTunInterfaceAreLosses) {
    // Waiting for the child makes sure it has ended before the supervision looks; otherwise the
    // result would depend on timing. EXPECT is used because gtest's ASSERT needs a function that
    // returns void.
    auto ended = [] {
        platform::process::SpawnOptions o;
        o.program = "/bin/true";
        auto child = platform::process::spawn(o);
        EXPECT_TRUE(child);
        EXPECT_TRUE(child->wait());
        return engines::EngineChild{std::make_shared<platform::process::Child>(std::move(*child))};
    };
    struct Case {
        std::string name;
        TunnelProtocol protocol;
        // Called inside the loop, after the state is set, so each ended child is in place just
        // before its own check.
        std::function<void()> arrange;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"openvpn", TunnelProtocol::openvpn, [&] { handler.openvpn_child = ended(); }, "OpenVPN exited"},
        {"sing-box", TunnelProtocol::xray, [&] { handler.singbox_child = ended(); }, "sing-box exited"},
        {"xray-core", TunnelProtocol::xray, [&] { handler.xray_child = ended(); }, "xray-core exited"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        handler.state = ConnectionState::connected;
        handler.protocol = c.protocol;
        c.arrange();
        tick();
        EXPECT_EQ(handler.state, ConnectionState::error);
        EXPECT_EQ(handler.error_message, "Connection lost: " + c.reason);
    }

    // No corvane-tun here: the first miss only notes it, the second is a loss.
    handler.state = ConnectionState::connected;
    // This tick must not end in a loss, so the children that ended in the rows above must be gone
    // from the handler by now; one left behind would be reported as exited.
    handler.protocol = TunnelProtocol::xray;
    tick();
    EXPECT_TRUE(handler.tun_missing);
    EXPECT_EQ(handler.state, ConnectionState::connected);
    tick();
    EXPECT_EQ(handler.state, ConnectionState::error);
    EXPECT_EQ(handler.error_message, "Connection lost: the TUN interface disappeared");
    // Cleared by the loss, so that the next connection gets its own first miss without penalty.
    EXPECT_FALSE(handler.tun_missing);
}

// OpenVPN, connected before, that has not said so for 60 s is lost. No
// answer at all says nothing of the tunnel: the one management client
// OpenVPN serves may be another user's.
TEST_F(Supervision, OpenVpnIsLostOnlyOnceItHasAnsweredNotConnectedFor60Seconds) {
    platform::process::SpawnOptions o;
    o.program = "/bin/true";
    auto child = platform::process::spawn(o);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait());
    handler.openvpn_child = engines::EngineChild{std::make_shared<platform::process::Child>(std::move(*child))};
    using Answer = engines::openvpn_management::StateAnswer;
    // `down` and `none` both lack the connected flag and differ in the second one: OpenVPN
    // answered that it is not connected, or gave no answer.
    const Answer up{true, true, "198.51.100.1"}, down{false, true, ""}, none{};
    Answer answer;
    // Captures `answer` by reference, so each step sets what the next query returns.
    handler.openvpn_state = [&](std::string, std::int32_t) -> asio::awaitable<Answer> { co_return answer; };
    struct Step {
        Answer said;
        int after_seconds;  // since the step before
        bool lost;
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    // The limit is inclusive and runs from the first `down` after an `up`. In the second case that
    // is second 20, so the loss comes at second 80. In the last, the silence at 30 s and 59 s
    // neither resets nor stops the count, and the next `down`, at 60 s, is the loss. Silence alone
    // never starts it.
    const std::vector<Case> cases = {
        {"down for 59 s, then up", {{down, 0, false}, {down, 59, false}, {up, 1, false}, {down, 59, false}}},
        {"down for 60 s", {{down, 0, false}, {up, 10, false}, {down, 10, false}, {down, 60, true}}},
        {"no answer for ever", {{none, 0, false}, {none, 3600, false}, {none, 3600, false}}},
        {"no answer amid the time down", {{down, 0, false}, {none, 30, false}, {none, 29, false}, {down, 1, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case may end with the count still running, which would carry over into the next one.
        handler.openvpn_down_since.reset();
        for (const auto& step : c.steps) {
            steady += std::chrono::seconds(step.after_seconds);
            answer = step.said;
            // Asked directly rather than through `supervise`, which would report the ended child
            // as "OpenVPN exited" before any 60 s could pass.
            const auto reason = run_async(handler.openvpn_reconnect_loss_reason());
            EXPECT_EQ(reason.has_value(), step.lost) << step.after_seconds;
            if (step.lost) {
                EXPECT_EQ(*reason, "OpenVPN did not reconnect within 60 s");
            }
        }
    }
}

// This machine has no corvane0: the counters come from wg's first peer line,
// split at every TAB as it stands.
TEST_F(Supervision, WithoutTheInterfaceTheCountersComeFromTheFirstPeerLineOfWg) {
    struct Case {
        std::string name;
        std::optional<CommandOutput> answer;
        std::optional<uint64_t> in;
        std::optional<uint64_t> out;
    };
    const auto said = [](std::string text, uint32_t exit_code = 0) {
        return std::optional<CommandOutput>(CommandOutput{exit_code, std::move(text), ""});
    };
    // The second field is bytes in, the third bytes out, and each is parsed by itself: a bad third
    // field leaves the first count at 100. A missing third field, however, voids both. The exit
    // code is ignored, a trailing CR does no harm, and an empty first line is not skipped in
    // favour of the next.
    const std::vector<Case> cases = {
        {"first peer only", said("key\t100\t200\nkey2\t5\t6\n"), 100, 200},
        {"CRLF", said("key\t100\t200\r\n"), 100, 200},
        {"any exit code", said("key\t1\t2\n", 1), 1, 2},
        {"empty third field", said("key\t100\t"), 100, std::nullopt},
        {"third field not a number", said("key\t100\tx"), 100, std::nullopt},
        {"plus sign and the largest value", said("key\t+7\t18446744073709551615"), 7, UINT64_MAX},
        {"blanks are not trimmed", said("key\t 100\t200 "), std::nullopt, std::nullopt},
        {"two fields", said("key\t100\n"), std::nullopt, std::nullopt},
        {"empty first line", said("\nkey\t1\t2\n"), std::nullopt, std::nullopt},
        {"no output", said(""), std::nullopt, std::nullopt},
        {"wg cannot be started", std::nullopt, std::nullopt, std::nullopt},
    };
    connect_wireguard("2025-03-01T08:15:00+00:00");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wg->transfer = c.answer;
        // Each call to `status` asks `wg` again, so one connection serves all rows.
        const auto status = handler.status().status;
        ASSERT_TRUE(status);
        EXPECT_EQ(status->bytes_in, c.in);
        EXPECT_EQ(status->bytes_out, c.out);
    }
}

TEST(ConnectedSince, TimeStampsAreReadBackAsUnixSeconds) {
    // The first four texts name the same instant: fractions are dropped, lower case t and z are
    // accepted, and 10:15:02 at +02:00 is 08:15:02 UTC. An offset is required, a point must be
    // followed by digits, and a day that the month lacks is refused rather than carried over into
    // March.
    const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
        {"2025-03-01T08:15:02+00:00", 1740816902},
        {"2025-03-01T08:15:02.123456789+00:00", 1740816902},
        {"2025-03-01t08:15:02z", 1740816902},
        {"2025-03-01T10:15:02+02:00", 1740816902},
        {"2025-03-01T08:15:02", std::nullopt},
        {"2025-02-30T08:15:02Z", std::nullopt},
        {"2025-03-01T08:15:02.Z", std::nullopt},
        {"2025-03-01 08:15:02Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, unix] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(tunnel::parse_rfc3339_unix(text), unix);
    }
}

}  // namespace
