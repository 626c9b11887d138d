// The tunnel state's teardown, failure path, status snapshot and the
// supervision's spacing, on a temporary machine.

#include "support/machine.hpp"
#include "support/run_async.hpp"

#include "common/log.hpp"
#include "pipe/pipe_server.hpp"
#include "tunnel/vpn_handler.hpp"

#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include "support/service_names.hpp"

namespace {

using namespace test_support;

// The whole answer is compared as text, so the order of the fields and the nulls for absent values
// are part of what the tests hold fixed.
const std::string kDisconnected =
    R"x({"success":true,"status":{"state":"disconnected","protocol":null,"connected_since":null,"error_message":null,"kill_switch_active":false}})x";

// Drops the first four bytes of the encoded frame and takes the rest as the JSON text. A frame
// must have at least those four bytes for the iterators to be valid.
std::string json(const corvane_common::ipc::ServiceResponse& answer) {
    auto bytes = answer.encode_frame();
    return std::string(bytes.begin() + 4, bytes.end());
}

class VpnHandlerTest : public ::testing::Test {
protected:
    TempMachine machine;
    // Shared with the installed logger, so a test can read back what the handler logged.
    std::shared_ptr<corvane_common::logging::MemorySink> log = std::make_shared<corvane_common::logging::MemorySink>();
    VpnHandler handler;
    // Declared after `machine` because its initializer calls `machine.data()`, and members are
    // initialised in the order of their declaration.
    fs::path cancel = machine.data() / "control" / "cancel";

    void SetUp() override {
        // The filter lets debug messages through to the sink. The handler's folders are then
        // pointed into the temporary machine, so a teardown deletes files there and not in the
        // real service folders.
        corvane_common::logging::install(
            {corvane_common::logging::Filter::parse("debug"), corvane_common::logging::Colour::never, log});
        fs::create_directories(machine.data() / "control");
        handler.data_dir = machine.data();
        handler.wireguard_dir = machine.data() / "wireguard";
        handler.openvpn_dir = machine.data() / "openvpn";
        handler.xray_dir = machine.data() / "xray";
        handler.cancel_path = cancel;
        handler.routes = RouteManager(machine.data() / "bypass_routes.txt");
    }
    // Installing a default configuration replaces the one that holds this test's sink.
    void TearDown() override { corvane_common::logging::install(corvane_common::logging::Config{}); }

    // Compares the entire message, not a part of it: a longer message that contains `m` does not
    // count.
    bool logged(std::string_view m) const {
        auto all = log->messages();
        return std::find(all.begin(), all.end(), m) != all.end();
    }
};

TEST_F(VpnHandlerTest, ATeardownWithNothingUpStillPausesAndReports) {
    handler.endpoint_ip = corvane_common::net::Ipv4{198, 51, 100, 7};
    handler.endpoint_port = 443;
    handler.tun_missing = true;
    asio::io_context io;
    std::optional<std::string> answer;
    // `co_spawn` only queues the coroutine here; it first runs in `io.poll()`. An exception from
    // it is rethrown by the completion handler, so it leaves `poll()` or `run()` and fails the
    // test instead of being lost.
    asio::co_spawn(io, handler.disconnect(false), [&](std::exception_ptr e, corvane_common::ipc::ServiceResponse r) {
        if (e) std::rethrow_exception(e);
        answer = json(r);
    });
    // Everything up to the pause runs at once; the pause is set in between.
    const auto before = std::chrono::steady_clock::now();
    // `poll()` runs what is ready and never waits for a timer, so it returns once the coroutine is
    // suspended in its pause.
    io.poll();
    const auto after = std::chrono::steady_clock::now();
    ASSERT_EQ(handler.state, corvane_common::ipc::ConnectionState::disconnected);
    EXPECT_FALSE(answer) << "no pause";
    EXPECT_FALSE(handler.endpoint_ip);
    EXPECT_FALSE(handler.endpoint_port);
    EXPECT_FALSE(handler.tun_missing);
    EXPECT_FALSE(handler.cancel_flag->load());

    // Timers on the same runtime fire in order of their expiry: these two
    // bracket the end of a 300 ms pause, however late the runtime gets to them.
    asio::steady_timer earlier(io, before + std::chrono::milliseconds(299));
    // The pause is set between `before` and `after`. With those at 0 and 2 ms it ends between 300
    // and 302 ms, while these timers expire at 299 and 303 ms, so one always comes first and the
    // other last.
    asio::steady_timer later(io, after + std::chrono::milliseconds(301));
    // Optional, so that a timer that never fired differs from one that fired and found no message:
    // an empty optional equals neither true nor false.
    std::optional<bool> done_earlier, done_later;
    earlier.async_wait([&](std::error_code) { done_earlier = logged("VPN disconnected"); });
    later.async_wait([&](std::error_code) { done_later = logged("VPN disconnected"); });
    io.run();
    EXPECT_EQ(done_earlier, false);
    EXPECT_EQ(done_later, true);
    EXPECT_EQ(answer, kDisconnected);
    EXPECT_EQ(log->messages().back(), "VPN disconnected");
}

TEST_F(VpnHandlerTest, AFailureLogsEverythingAndAnswersWithoutPaths) {
    const std::string text = "Cannot read /var/lib/Corvane/xray/config.json: permission denied";
    // The log gets the full text for the maintainer, while the answer that goes to the client has
    // the path replaced by `<path>`.
    auto answer = handler.fail(text);
    EXPECT_TRUE(logged("VPN error: " + text));
    ASSERT_TRUE(answer.error);
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(answer.error->find("/var/lib"), std::string::npos) << *answer.error;
    EXPECT_NE(answer.error->find("<path>"), std::string::npos) << *answer.error;
    EXPECT_EQ(handler.state, corvane_common::ipc::ConnectionState::error);
    // The stored message is the one without the path, so a later status answer does not reveal it
    // either.
    EXPECT_EQ(handler.error_message, answer.error);

    // Disconnect after a failed connect: back to a clean state.
    write_file(machine.data() / "kill_switch.json", "{}");
    // The handler is still in the error state from `fail`, and the answer must show neither that
    // state nor its message. The kill switch file has to go as well, since this is a plain
    // Disconnect.
    EXPECT_EQ(json(run_async(handler.handle_disconnect())), kDisconnected);
    EXPECT_FALSE(fs::exists(machine.data() / "kill_switch.json"));
}

TEST_F(VpnHandlerTest, ACancelFileWrittenDuringATeardownThatKeepsTheKillSwitchStays) {
    // The teardown starts at a moment of the test's choosing; the files are
    // dated around it.
    const auto start = std::chrono::system_clock::now();
    // The clock stands still at `start`, so the age of each file relative to the teardown is exact
    // however slowly the test runs.
    handler.wall_now = [&] { return start; };
    struct Case {
        std::string name;
        bool keep_kill_switch;
        // How much older than the teardown the file is; a negative value dates it later, so -5 ms
        // gives `start` plus 5 ms.
        std::chrono::milliseconds before_start;
        bool folder;
        bool kept;
    };
    // A cancel entry stays only if it is a file, the teardown keeps the kill switch and the file
    // is at most 50 ms older than the start. The margin itself counts as fresh: 50 ms is kept, 51
    // ms is deleted.
    const std::vector<Case> cases = {
        {"file written during a teardown before a connect", true, std::chrono::milliseconds(-5), false, true},
        {"file 20 ms before a teardown before a connect", true, std::chrono::milliseconds(20), false, true},
        {"file right at the margin", true, std::chrono::milliseconds(50), false, true},
        {"file just past the margin", true, std::chrono::milliseconds(51), false, false},
        {"old file, teardown before a connect", true, std::chrono::milliseconds(1000), false, false},
        {"fresh file, Disconnect", false, std::chrono::milliseconds(0), false, false},
        {"fresh folder, teardown before a connect", true, std::chrono::milliseconds(0), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // `logged` searches all messages collected so far, so a "kept" line from an earlier case
        // would otherwise count for this one.
        log->clear();
        if (c.folder) {
            fs::create_directories(cancel);
        } else {
            write_file(cancel, "cancel");
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>((start - c.before_start).time_since_epoch())
                          .count();
            // Access and modification time are both set, split into whole seconds and the
            // remainder: 1'700'000'000'250'000'000 ns becomes 1'700'000'000 s and 250'000'000 ns.
            timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
            // If the dating failed, the file would keep the time of its writing and the case would
            // test another age than it names, so the test stops here.
            ASSERT_EQ(::utimensat(AT_FDCWD, cancel.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        }
        run_async(handler.disconnect(c.keep_kill_switch));
        // `symlink_status` looks at the entry itself and does not follow a link.
        EXPECT_EQ(fs::exists(fs::symlink_status(cancel)), c.kept);
        EXPECT_EQ(logged("Cancel file written during the teardown: kept for the next step"), c.kept);
        // The flag in memory is cleared in each case, also when the file stays: only the file
        // carries the cancel on to the next step.
        EXPECT_FALSE(handler.cancel_flag->load());
        std::error_code ec;
        // Removes a file or a folder alike, so the next case can put the other kind at the same
        // path. The error code keeps a missing entry from throwing.
        fs::remove_all(cancel, ec);
    }
}

TEST_F(VpnHandlerTest, SupervisionRunsOnlyOnAConnectedTunnelAndAtMostEveryFourSeconds) {
    // Any fixed moment will do, as only differences count; the clock returns it on each call, so a
    // check leaves exactly this value in `last_supervision`.
    const auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
    handler.steady_now = [&] { return now; };
    struct Case {
        std::string name;
        corvane_common::ipc::ConnectionState state;
        std::chrono::milliseconds since_last;
        bool checks;
    };
    const std::vector<Case> cases = {
        {"disconnected", corvane_common::ipc::ConnectionState::disconnected, std::chrono::milliseconds(60'000), false},
        {"error", corvane_common::ipc::ConnectionState::error, std::chrono::milliseconds(60'000), false},
        {"connected, 3.9 s after the last check", corvane_common::ipc::ConnectionState::connected,
         std::chrono::milliseconds(3'900), false},
        {"connected, 4 s after the last check", corvane_common::ipc::ConnectionState::connected,
         std::chrono::milliseconds(4'000), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        handler.state = c.state;
        // The same engine in every case, so the outcome depends on the state and the time since
        // the last check alone.
        handler.protocol = corvane_common::ipc::TunnelProtocol::openvpn;
        const auto last = now - c.since_last;
        handler.last_supervision = last;
        run_async(handler.supervise());
        // A check shows itself by moving `last_supervision`; a skipped one must leave it
        // untouched, or repeated calls would push the next check ever further away.
        EXPECT_EQ(handler.last_supervision != last, c.checks);
        EXPECT_EQ(handler.state, c.state);
    }

    // GetStatus checks first, but not twice within the spacing.
    handler.last_supervision = now - std::chrono::seconds(10);
    // The last case left the handler connected, and 10 s is more than the 4 s spacing, so this
    // command has to trigger a check.
    run_async(PipeServer::dispatch_command(handler, corvane_common::ipc::command::GetStatus{}));
    const auto checked = handler.last_supervision;
    EXPECT_EQ(checked, now);
    run_async(PipeServer::dispatch_command(handler, corvane_common::ipc::command::GetStatus{}));
    EXPECT_EQ(handler.last_supervision, checked);
}

// Records what it is asked to run; everything succeeds.
class RecordingRunner : public CommandRunner {
public:
    // Mutable because the interface's `run_with_timeout` is const, yet the call has to be
    // recorded.
    mutable std::vector<Command> ran;
    std::expected<CommandOutput, CommandError> run_with_timeout(const Command& command, uint64_t) const override {
        ran.push_back(command);
        return CommandOutput{};
    }
};

TEST_F(VpnHandlerTest, TheTeardownRemovesTheWireGuardTunnelServiceAndItsConfiguration) {
    // A service folder of the test's own, with the installer in its tools.
    const fs::path folder = machine.root() / "service";
    fs::create_directories(folder / "tools");
    // Any file will do as the installer: the recording runner never starts it, but the teardown
    // issues the command only when it is there.
    fs::copy_file("/bin/true", folder / "tools" / "wireguard");
    handler.service_folder = folder;
    auto runner = std::make_shared<RecordingRunner>();
    handler.runner = runner;
    // The second round sets no protocol and relies on the first disconnect having left none. The
    // teardown must then still clean up, going by what it finds on disk.
    for (bool recorded : {true, false}) {
        SCOPED_TRACE(recorded ? "WireGuard recorded" : "no engine recorded");
        runner->ran.clear();
        fs::create_directories(handler.wireguard_dir);
        write_file(handler.wireguard_dir / "corvane0.conf", "[Interface]\n");
        if (recorded) handler.protocol = corvane_common::ipc::TunnelProtocol::wireguard;
        run_async(handler.disconnect(false));
        // An assertion that stops the test, because the lines below index the first command.
        ASSERT_EQ(runner->ran.size(), 1u);
        EXPECT_EQ(runner->ran[0].program, (folder / "tools" / "wireguard").string());
        // The service is named after the configuration file without its extension.
        EXPECT_EQ(runner->ran[0].args, (std::vector<std::string>{"/uninstalltunnelservice", "corvane0"}));
        EXPECT_FALSE(fs::exists(handler.wireguard_dir / "corvane0.conf"));
    }
    // Without the installer the configuration still goes.
    fs::remove(folder / "tools" / "wireguard");
    runner->ran.clear();
    write_file(handler.wireguard_dir / "corvane0.conf", "[Interface]\n");
    handler.protocol = corvane_common::ipc::TunnelProtocol::wireguard;
    run_async(handler.disconnect(false));
    EXPECT_TRUE(runner->ran.empty());
    EXPECT_FALSE(fs::exists(handler.wireguard_dir / "corvane0.conf"));
    // The log is not cleared in this test, so this covers all three teardowns, the one without the
    // installer included. It reads the formatted lines because those carry the level.
    for (const auto& line : log->lines()) EXPECT_EQ(line.find(" ERROR "), std::string::npos) << line;
}

TEST_F(VpnHandlerTest, TheOpenVpnStopDeletesWhatAConnectLeft) {
    handler.runner = std::make_shared<RecordingRunner>();
    // As with WireGuard, the second round runs without a recorded protocol, so files from an
    // earlier connect must go even when the handler no longer knows which engine left them.
    for (bool recorded : {true, false}) {
        SCOPED_TRACE(recorded ? "OpenVPN recorded" : "no engine recorded");
        fs::create_directories(handler.openvpn_dir);
        for (const char* name : {"client.ovpn", "mgmt.pw", "openvpn.pid"}) write_file(handler.openvpn_dir / name, "x");
        if (recorded) handler.protocol = corvane_common::ipc::TunnelProtocol::openvpn;
        run_async(handler.disconnect(false));
        for (const char* name : {"client.ovpn", "mgmt.pw", "openvpn.pid"}) {
            EXPECT_FALSE(fs::exists(handler.openvpn_dir / name)) << name;
        }
    }
}

TEST_F(VpnHandlerTest, TheSnapshotCopiesTheStateAndHasNoCountersUnlessConnected) {
    // An error state together with a connection time is chosen on purpose: the snapshot must pass
    // each field on as it is and not derive one from another.
    handler.state = corvane_common::ipc::ConnectionState::error;
    handler.protocol = corvane_common::ipc::TunnelProtocol::xray;
    handler.error_message = "Connection lost: sing-box exited";
    handler.connected_since = "2025-03-01T08:15:02.120+00:00";
    EXPECT_EQ(
        json(handler.status()),
        R"x({"success":true,"status":{"state":"error","protocol":"xray","connected_since":"2025-03-01T08:15:02.120+00:00","error_message":"Connection lost: sing-box exited","kill_switch_active":false}})x");

    // An OpenVPN tunnel has no counters; an Xray one without its interface neither.
    handler.state = corvane_common::ipc::ConnectionState::connected;
    handler.error_message.reset();
    for (auto protocol : {corvane_common::ipc::TunnelProtocol::openvpn, corvane_common::ipc::TunnelProtocol::xray}) {
        handler.protocol = protocol;
        // The status is itself optional within the answer, so it is asserted before the counters
        // are read.
        auto status = handler.status().status;
        ASSERT_TRUE(status);
        EXPECT_FALSE(status->bytes_in);
        EXPECT_FALSE(status->bytes_out);
    }
}

}  // namespace
