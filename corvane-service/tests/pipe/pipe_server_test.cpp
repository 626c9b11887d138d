// The pipe server in this process on a real socket of a temporary machine,
// with the connection limit and the rate-limit clock reached through its
// settings.

#include "support/machine.hpp"

#include "async/blocking_pool.hpp"
#include "common/log.hpp"
#include "pipe/pipe_server.hpp"
#include "platform/pipe.hpp"
#include "platform/process.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "support/service_names.hpp"

namespace {

using namespace test_support;

const std::string kToken = "00112233445566778899aabbccddeeff";
// Carries no token: Ping is answered without one.
const std::string kPing = R"x({"version":1,"command":{"type":"Ping"}})x";

// Both arguments go in unescaped, so they must already be valid inside JSON. The doubled braces
// are fmt's way to write a literal brace.
std::string request(std::string_view token, std::string_view command_json) {
    return fmt::format(R"x({{"version":1,"token":"{}","command":{}}})x", token, command_json);
}

std::string frame(std::string_view payload) {
    auto bytes = corvane_common::ipc::frame(payload);
    return std::string(bytes.begin(), bytes.end());
}

// Builds just the four-byte header, lowest byte first, so a test can announce a length that its
// payload does not match. For example 1048577 (0x100001) becomes 01 00 10 00.
std::string length_prefix(uint32_t n) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    return out;
}

// A blocking client with time limits.
class Client {
public:
    // A failed open does not throw: `fd_` stays -1 and the code is kept, so that tests can tell a
    // busy pipe from a missing one.
    explicit Client(const fs::path& socket_path) {
        auto opened = platform::pipe::open_path(socket_path);
        if (opened) {
            fd_ = opened->release();
        } else {
            open_error_ = opened.error().code;
        }
        connected_ = fd_ >= 0;
    }
    ~Client() { ::close(fd_); }
    bool connected() const { return connected_; }
    // The open's error code when it failed (231: busy, 2: no pipe).
    int open_error() const { return open_error_; }

    // Loops because a stream socket may take part of the bytes. MSG_NOSIGNAL turns a write to a
    // closed connection into an error; otherwise SIGPIPE would end the whole test process. The
    // failure is not reported here, it shows as a missing answer.
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }
    // One answer payload, or none when the server closed or stayed silent.
    std::optional<std::string> answer(std::chrono::milliseconds limit = 5s) {
        std::string head;
        // Header and payload get the full `limit` one after the other, so a slow answer can take
        // up to twice that long.
        if (!read_exactly(4, head, limit)) return std::nullopt;
        uint32_t n = corvane_common::ipc::read_length(reinterpret_cast<const uint8_t*>(head.data()));
        std::string payload;
        if (!read_exactly(n, payload, limit)) return std::nullopt;
        return payload;
    }
    // The fallback text equals no real answer, so a comparison fails with a readable message
    // instead of an empty optional.
    std::string ask(std::string_view payload) {
        send(frame(payload));
        return answer().value_or("<no answer>");
    }
    // True when the server ends the connection within `limit`.
    bool closed_by_server(std::chrono::milliseconds limit) {
        std::string ignored;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            // Waits in slices of 50 ms so that the deadline is looked at regularly even when
            // nothing arrives.
            if (::poll(&p, 1, 50) <= 0) continue;
            char buffer[4096];
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            // Zero is an orderly close and a negative result an error such as a reset; both count
            // as closed. Bytes that still arrive before that are dropped.
            if (n <= 0) return true;
        }
        return false;
    }

private:
    bool read_exactly(size_t n, std::string& out, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        // With `n` of 0 the loop is skipped and the read succeeds at once, which is how an empty
        // payload is handled.
        while (out.size() < n) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            // A timeout and an interrupted poll both go back to the top, where the time left
            // decides. The wait is recomputed on every round, so trickling bytes cannot stretch
            // the limit.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[65536];
            // Asks for no more than is missing, so the start of a following frame stays in the
            // socket for the next call.
            ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, n - out.size()), 0);
            if (got <= 0) return false;
            out.append(buffer, static_cast<size_t>(got));
        }
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
    int open_error_ = 0;
};

// Runs the server as a coroutine on `runtime`, while the test body acts as client on its own
// thread. Once `start` has been called, the tunnel handler belongs to the runtime thread and is
// reached through `on_runtime`. Changes to `settings` must come before `start`, which builds the
// server from them.
class PipeServerTest : public ::testing::Test {
protected:
    TempMachine machine;
    std::shared_ptr<corvane_common::logging::MemorySink> log = std::make_shared<corvane_common::logging::MemorySink>();
    asio::io_context io;
    std::optional<StopSignal::Sender> stop;
    SharedTunnelState state;
    std::unique_ptr<PipeServer> server;
    std::thread runtime;
    // Atomic, like the fake clock below, because one thread writes it while the other reads it.
    std::atomic<bool> finished = false;
    std::atomic<int64_t> fake_now_ms = 1'000'000;
    PipeServer::Settings settings;

    void SetUp() override {
        corvane_common::logging::install(
            {corvane_common::logging::Filter::parse("debug"), corvane_common::logging::Colour::never, log});
        // The rate limit's clock: it stands still until a test stores a new value in
        // `fake_now_ms`. The waits in the client and in `eventually` are not driven by it.
        settings.now = [this] {
            return std::chrono::steady_clock::time_point(std::chrono::milliseconds(fake_now_ms.load()));
        };
        VpnHandler handler;
        handler.ipc_token = kToken;
        handler.data_dir = machine.data();
        handler.cancel_path = machine.data() / "control" / "cancel";
        handler.routes = RouteManager(machine.data() / "bypass_routes.txt");
        fs::create_directories(machine.data() / "control");
        state = std::make_shared<TunnelState>(std::move(handler));
    }

    // The coroutine is spawned before the thread starts, because `io.run()` returns at once when
    // it finds no work. The completion handler sets `finished` whether the server returned or
    // threw.
    void start() {
        auto [sender, receiver] = StopSignal::make(io.get_executor());
        stop = sender;
        server = std::make_unique<PipeServer>(settings);
        asio::co_spawn(io, server->run(receiver, state, state->handler.cancel_flag),
                       [this](std::exception_ptr) { finished = true; });
        runtime = std::thread([this] { io.run(); });
    }
    void start_serving() {
        start();
        // Both conditions matter: the log line shows that the server has begun, the socket file
        // that there is something to connect to. A client that opened earlier could fail for lack
        // of a pipe.
        ASSERT_TRUE(eventually([&] {
            return logged("Pipe server starting on \\\\.\\pipe\\corvane") && fs::exists(machine.pipe_socket());
        }));
    }

    void TearDown() override {
        // `stop` is empty when the test never called `start`; then there is no thread to join
        // either.
        if (stop) stop->set();
        if (runtime.joinable()) {
            // Gives the server 5 s to end by itself. The stop after it is needed in both cases,
            // since other work left in the context could keep `run()` from returning and the join
            // would then hang.
            if (!eventually([&] { return finished.load(); }, 5s)) io.stop();
            io.stop();
            runtime.join();
        }
        corvane_common::logging::install(corvane_common::logging::Config{});
    }

    // Runs `fn` on the runtime's thread, where the tunnel state lives.
    template <typename Fn>
    auto on_runtime(Fn fn) {
        // Hands `fn` to the runtime thread and blocks for its result. The context must be running,
        // and the caller must not be the runtime thread itself, or `get()` would wait forever.
        // Capturing by reference works because this frame outlives the call to `fn`.
        std::promise<decltype(fn(state->handler))> done;
        auto result = done.get_future();
        asio::post(io, [&] {
            // A `std::promise<void>` takes no value, so a `fn` without a result has to be called
            // separately.
            if constexpr (std::is_void_v<decltype(fn(state->handler))>) {
                fn(state->handler);
                done.set_value();
            } else {
                done.set_value(fn(state->handler));
            }
        });
        return result.get();
    }

    // A connected OpenVPN tunnel whose engine runs until it is stopped; its
    // pid, or 0 when it could not be started.
    int connect_an_engine() {
        platform::process::SpawnOptions engine;
        engine.program = "/bin/sh";
        // `exec` replaces the shell with `sleep`, so the pid returned is that of the long-running
        // process itself and not of a parent shell.
        engine.args = {"-c", "exec sleep 60"};
        auto child = platform::process::spawn(engine);
        if (!child) return 0;
        // Read before the child is moved into the handler below.
        const int pid = child->pid();
        // Sets by hand the protocol, state and child that a later Disconnect will find, so no real
        // OpenVPN is needed.
        on_runtime([&](VpnHandler& h) {
            h.protocol = corvane_common::ipc::TunnelProtocol::openvpn;
            h.state = corvane_common::ipc::ConnectionState::connected;
            h.openvpn_child = EngineChild{std::make_shared<platform::process::Child>(std::move(*child))};
        });
        return pid;
    }

    // Needs the whole message to match; `logged_prefix` is for messages that end in a system error
    // text.
    bool logged(std::string_view message) const {
        for (const auto& m : log->messages()) {
            if (m == message) return true;
        }
        return false;
    }
    bool logged_prefix(std::string_view prefix) const {
        for (const auto& m : log->messages()) {
            if (m.starts_with(prefix)) return true;
        }
        return false;
    }
};

TEST_F(PipeServerTest, RequestChecksInTheirOrder) {
    start_serving();
    Client c(machine.pipe_socket());
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.ask(kPing), R"x({"success":true})x");
    // A wrong token does not hurt a Ping, because that command is answered without looking at it.
    EXPECT_EQ(c.ask(request("wrong", R"x({"type":"Ping"})x")), R"x({"success":true})x");
    EXPECT_EQ(
        c.ask(request(kToken, R"x({"type":"GetStatus"})x")),
        R"x({"success":true,"status":{"state":"disconnected","protocol":null,"connected_since":null,"error_message":null,"kill_switch_active":false}})x");
    // One character short of the real token: a partial match has to fail like an empty one.
    EXPECT_EQ(c.ask(request(kToken.substr(1), R"x({"type":"GetStatus"})x")),
              R"x({"success":false,"error":"Authentication failed"})x");
    EXPECT_EQ(c.ask(request("", R"x({"type":"Disconnect"})x")),
              R"x({"success":false,"error":"Authentication failed"})x");
    // A refused Disconnect raises nothing.
    EXPECT_FALSE(on_runtime([](VpnHandler& h) { return h.cancel_flag->load(); }));
    // The refusals above would otherwise still be in the sink when the absence of that message is
    // checked below.
    log->clear();
    // Both the version and the token are wrong here, and the version is what gets reported. This
    // pins the order: version first, then token.
    EXPECT_EQ(c.ask(R"x({"version":2,"token":"wrong","command":{"type":"GetStatus"}})x"),
              R"x({"success":false,"error":"Protocol version mismatch: got 2, expected 1"})x");
    EXPECT_FALSE(logged("Rejected unauthenticated IPC request"));
    for (const auto& line : log->lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

TEST_F(PipeServerTest, BadFramesAreAnsweredAndTheConnectionStays) {
    start_serving();
    Client c(machine.pipe_socket());
    ASSERT_TRUE(c.connected());

    // A length of 0 is a complete frame with an empty payload, so it reaches the JSON parser,
    // whose end-of-input error comes back.
    c.send(length_prefix(0));
    EXPECT_EQ(c.answer().value_or(""),
              R"x({"success":false,"error":"Invalid message: EOF while parsing a value at line 1 column 0"})x");

    // Refused on the announced length alone, 1048576 + 1. No body is sent, so the Ping that
    // follows starts at a frame boundary and shows that the connection is still in step.
    c.send(length_prefix(corvane_common::ipc::MAX_MESSAGE_SIZE + 1));
    EXPECT_EQ(c.answer().value_or(""),
              R"x({"success":false,"error":"Invalid message: Message too large: 1048577 bytes (max 1048576)"})x");
    EXPECT_EQ(c.ask(kPing), R"x({"success":true})x");

    // A control character sent by the client: escaped in the log line,
    // kept in the answer.
    auto answer = c.ask(R"x({"version":1,"command":{"type":"Pi\u0001ng"}})x");
    EXPECT_TRUE(answer.starts_with(R"x({"success":false,"error":"Invalid message: unknown variant `Pi\u0001ng`)x"))
        << answer;
    bool found = false;
    for (const auto& line : log->lines()) {
        if (line.find("Failed to decode message: unknown variant `Pi") == std::string::npos) continue;
        found = true;
        EXPECT_EQ(line.find('\x01'), std::string::npos) << "raw control character in the log";
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(c.ask(kPing), R"x({"success":true})x");
}

TEST_F(PipeServerTest, MoreThanOneMegabytePendingEndsTheConnectionUnanswered) {
    start_serving();
    {
        // The scope closes this client before the last check, which needs the server free for a
        // new one.
        Client c(machine.pipe_socket());
        ASSERT_TRUE(c.connected());
        // Passes the length check, but its 4 + N bytes cannot all be pending.
        c.send(length_prefix(corvane_common::ipc::MAX_MESSAGE_SIZE) +
               std::string(corvane_common::ipc::MAX_MESSAGE_SIZE, ' '));
        // The length itself is at the maximum and allowed, but header and body together make
        // 1048580 bytes, over the 1048576 that may be pending. Unlike an oversized length, this
        // ends the connection without an answer.
        EXPECT_FALSE(c.answer(3s).has_value());
        EXPECT_TRUE(eventually([&] { return logged("Pipe connection ended: Buffer overflow: message too large"); }));
        EXPECT_TRUE(logged("Pipe buffer exceeded 1 MB, disconnecting client"));
    }
    // Retried, because the next listening instance appears some time after the old connection has
    // ended.
    ASSERT_TRUE(eventually([&] { return Client(machine.pipe_socket()).connected(); }));
}

TEST_F(PipeServerTest, AnIdleClientIsCutOffAtTheConnectionLimit) {
    // Has to be set before `start_serving`, since the server is built from the settings there.
    settings.connection_limit = std::chrono::milliseconds(300);
    start_serving();
    Client idle(machine.pipe_socket());
    ASSERT_TRUE(idle.connected());
    EXPECT_TRUE(idle.closed_by_server(5s));
    // The 120s is fixed text in the expected message; it does not follow the 300 ms set above.
    EXPECT_TRUE(eventually([&] { return logged("Pipe connection timed out (120s), disconnecting client"); }));
    ASSERT_TRUE(eventually([&] {
        Client c(machine.pipe_socket());
        return c.connected() && c.ask(kPing) == R"x({"success":true})x";
    }));
}

TEST_F(PipeServerTest, ACommandCutOffByTheLimitStillRunsToItsEnd) {
    // The engine's stop cannot run until the test frees the blocking pool,
    // so the teardown outlasts the connection's limit by as long as the
    // test likes.
    settings.connection_limit = std::chrono::milliseconds(100);
    start_serving();
    const int pid = connect_an_engine();
    ASSERT_GT(pid, 0);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Occupies the blocking pool with tasks that wait for `release`. If a worker stayed free, the
    // engine could be stopped before the limit strikes and the test would show nothing.
    for (int i = 0; i < 2; ++i) asio::post(blocking_pool(), [released] { released.wait(); });
    {
        Client c(machine.pipe_socket());
        ASSERT_TRUE(c.connected());
        c.send(frame(request(kToken, R"x({"type":"Disconnect"})x")));
        // The answer is lost because the connection ends after 100 ms while the teardown is still
        // waiting for the pool.
        EXPECT_FALSE(c.answer(5s).has_value());
    }
    ASSERT_TRUE(eventually([&] { return logged("Pipe connection timed out (120s), disconnecting client"); }));
    // Shows that the timeout came first and the teardown is still held at this point.
    EXPECT_FALSE(logged("VPN disconnected"));
    release.set_value();

    // The teardown went on without its client: the engine is gone and the
    // next client sees a clean state.
    ASSERT_TRUE(eventually([&] { return logged("VPN disconnected"); }));
    // Signal 0 delivers nothing and just looks the pid up. A failure means that the process has
    // ended and been reaped, as a zombie would still be found.
    EXPECT_NE(::kill(pid, 0), 0);
    std::unique_ptr<Client> next;
    ASSERT_TRUE(eventually([&] {
        next = std::make_unique<Client>(machine.pipe_socket());
        return next->connected();
    }));
    EXPECT_EQ(
        next->ask(request(kToken, R"x({"type":"GetStatus"})x")),
        R"x({"success":true,"status":{"state":"disconnected","protocol":null,"connected_since":null,"error_message":null,"kill_switch_active":false}})x");
    // Disconnect raises the cancel flag. It has to be down again afterwards, or it could affect
    // the next connect, and the engine's handle has to be gone.
    EXPECT_FALSE(on_runtime([](VpnHandler& h) { return h.cancel_flag->load() || h.openvpn_child.has_value(); }));
}

// Folders a user makes at the cancel path, of any size, are removed off the
// blocking pool: while their removal is held, a Disconnect that stops an
// engine (on that pool) still answers, each folder waits set aside in
// `control`, and all go once the removal may run.
TEST_F(PipeServerTest, ADisconnectAnswersWhileCancelFoldersAwaitTheirRemoval) {
    constexpr int kLinksPerTree = 2'000;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto passes = std::make_shared<std::atomic<int>>(0);
    // Replaced before the server starts, while no other thread uses the handler. The hook counts
    // removal passes and holds each at its beginning until `release` is set.
    state->handler.cancel_aside =
        std::make_shared<AsideFolder>(AsideFolder::Settings{.before_pass = [passes, released] {
            ++*passes;
            released.wait();
        }});
    const fs::path control = machine.data() / "control";
    const fs::path cancel = control / "cancel";
    const fs::path linked = machine.root() / "linked";
    write_file(linked, "x");
    auto make_tree = [&] {
        fs::create_directories(cancel / "deeper");
        // Fills the folder with 2000 links to one file, odd numbers in `deeper` and even ones at
        // the top. Links are cheap to make, and the file's link count later tells whether any were
        // left behind.
        for (int i = 0; i < kLinksPerTree; ++i)
            fs::create_hard_link(linked, cancel / (i % 2 ? "deeper" : ".") / std::to_string(i));
    };
    // Counts the folders that were renamed out of the way in `control` and not yet removed.
    auto set_aside = [&] {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(control)) n += e.path().filename().string().starts_with("stale-");
        return n;
    };
    auto disconnect = [&] {
        Client c(machine.pipe_socket());
        EXPECT_TRUE(c.connected());
        c.send(frame(request(kToken, R"x({"type":"Disconnect"})x")));
        return c.answer(10s).value_or("<no answer>");
    };
    start_serving();

    for (size_t tree = 0; tree < 3; ++tree) {
        SCOPED_TRACE(tree);
        make_tree();
        EXPECT_NE(disconnect().find(R"x("state":"disconnected")x"), std::string::npos);
        // `symlink_status` does not follow links, so even a dangling link left at the cancel path
        // would count as existing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(cancel)));
        // Nothing is removed yet, so the folders add up: 1, 2, 3.
        EXPECT_EQ(set_aside(), tree + 1);
    }
    // Makes sure that a removal pass has begun and is being held before the engine's stop is
    // tried.
    ASSERT_TRUE(eventually([&] { return passes->load() >= 1; }));

    const int pid = connect_an_engine();
    ASSERT_GT(pid, 0);
    make_tree();
    EXPECT_NE(disconnect().find(R"x("state":"disconnected")x"), std::string::npos);
    // The engine could be stopped although a removal is stuck, so the two do not compete for the
    // same workers.
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_EQ(set_aside(), 4u);
    // The held pass is still the first one; setting more folders aside has not started a second
    // beside it.
    EXPECT_EQ(passes->load(), 1);

    release.set_value();
    EXPECT_TRUE(eventually([&] { return set_aside() == 0; }, 60s));
    // Just the file's own name is left, so all 4 × 2000 links are gone, including those in the
    // `deeper` folders.
    EXPECT_EQ(fs::hard_link_count(linked), 1u);
}

TEST_F(PipeServerTest, AClientThatOpensWhileAnotherIsServedIsToldThePipeIsBusy) {
    start_serving();
    Client first(machine.pipe_socket());
    ASSERT_TRUE(first.connected());
    // The refusal comes at the open itself, not as an answer or a later close, and the client
    // already being served is not disturbed by it.
    Client second(machine.pipe_socket());
    EXPECT_FALSE(second.connected());
    EXPECT_EQ(second.open_error(), platform::pipe::kErrorPipeBusy);
    EXPECT_EQ(first.ask(kPing), R"x({"success":true})x");
}

TEST_F(PipeServerTest, ManyClientsRetryingBusyOpensAreAllAnswered) {
    start_serving();
    constexpr int kClients = 50;
    constexpr int kPings = 20;
    std::atomic<int> answered = 0;
    std::atomic<int> dropped = 0;
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
            const auto give_up = std::chrono::steady_clock::now() + 60s;
            // `n` moves on after a connection that was opened, answered or not. A busy open does
            // not use up a ping.
            for (int n = 0; n < kPings;) {
                Client c(machine.pipe_socket());
                if (!c.connected()) {
                    // Busy is the one refusal a client retries on.
                    if (c.open_error() != platform::pipe::kErrorPipeBusy ||
                        std::chrono::steady_clock::now() > give_up) {
                        // Leaves the client's remaining pings unsent, so both totals below would
                        // be off. The 60 s bound keeps a stuck server from hanging the joins.
                        ++dropped;
                        return;
                    }
                    std::this_thread::yield();
                    continue;
                }
                if (c.ask(kPing) == R"x({"success":true})x") {
                    ++answered;
                } else {
                    ++dropped;
                }
                ++n;
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(dropped.load(), 0);
    // 50 clients × 20 pings = 1000 answers, one connection for each.
    EXPECT_EQ(answered.load(), kClients * kPings);
}

TEST_F(PipeServerTest, BusyRuleLetsOnlyDisconnectStatusAndPingThrough) {
    start_serving();
    // Sets the state directly; no engine is being started, so nothing changes it while the
    // commands are tried.
    on_runtime([](VpnHandler& h) { h.state = corvane_common::ipc::ConnectionState::connecting; });
    Client c(machine.pipe_socket());
    const std::string busy = R"x({"success":false,"error":"VPN is busy (connecting)"})x";
    for (auto command : {R"x({"type":"AddBypassRoutes","ips":[],"gateway":"10.0.0.254"})x",
                         R"x({"type":"RemoveBypassRoute","ip":"10.0.0.1"})x",
                         R"x({"type":"EnableKillSwitch","server_ip":"","server_port":0,"tunnel_interface":""})x",
                         R"x({"type":"DisableKillSwitch"})x"}) {
        EXPECT_EQ(c.ask(request(kToken, command)), busy) << command;
    }
    EXPECT_EQ(c.ask(kPing), R"x({"success":true})x");
    EXPECT_NE(c.ask(request(kToken, R"x({"type":"GetStatus"})x")).find(R"x("state":"connecting")x"), std::string::npos);
    // Runs last because it ends the busy state that the checks above depend on.
    EXPECT_EQ(
        c.ask(request(kToken, R"x({"type":"Disconnect"})x")),
        R"x({"success":true,"status":{"state":"disconnected","protocol":null,"connected_since":null,"error_message":null,"kill_switch_active":false}})x");
}

TEST_F(PipeServerTest, OneConnectPerFiveSecondsOnTheRateLimitClock) {
    start_serving();
    Client c(machine.pipe_socket());
    // The directive is refused by the config check, which runs after the rate limit. Seeing that
    // error therefore proves that a request got past the limit, and no engine is started.
    const std::string connect = request(kToken, R"x({"type":"ConnectOpenVpn","config":"script-security 2"})x");
    const auto last = std::chrono::steady_clock::time_point(std::chrono::milliseconds(1'000'000));
    struct Case {
        int64_t after_ms;
        std::string answer;
    };
    // The wait is 5000 ms less the time passed, rounded up to whole seconds: 4900 leaves 100 ms,
    // reported as 1s, and 3200 leaves 1800 ms, reported as 2s. A clock 2 s behind the last connect
    // counts as no time passed and gives 5s, not 7s. At exactly 5000 the window is over.
    const std::vector<Case> cases = {
        {4'900, R"x({"success":false,"error":"Rate limited: wait 1s before connecting again"})x"},
        {3'200, R"x({"success":false,"error":"Rate limited: wait 2s before connecting again"})x"},
        {0, R"x({"success":false,"error":"Rate limited: wait 5s before connecting again"})x"},
        {-2'000, R"x({"success":false,"error":"Rate limited: wait 5s before connecting again"})x"},
        {5'000, R"x({"success":false,"error":"OpenVPN config: directive 'script-security' is not allowed"})x"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.after_ms);
        // Put back for every case, because a request that passes the limit moves it.
        on_runtime([&](VpnHandler& h) { h.last_connect = last; });
        fake_now_ms = 1'000'000 + k.after_ms;
        EXPECT_EQ(c.ask(connect), k.answer);
        bool moved = on_runtime([&](VpnHandler& h) { return h.last_connect != last; });
        // A rate-limited request leaves the time alone, so retrying too early does not push the
        // window further out.
        EXPECT_EQ(moved, k.after_ms >= 5'000);
    }
    // The token is checked first; a refused connect does not touch the clock.
    fake_now_ms = 2'000'000;
    EXPECT_EQ(c.ask(request("nope", R"x({"type":"ConnectXray","config_json":"{}","xray_config_json":"{}"})x")),
              R"x({"success":false,"error":"Authentication failed"})x");
    // A connect refused as busy still restarts the window.
    on_runtime([&](VpnHandler& h) {
        h.last_connect = last;
        h.state = corvane_common::ipc::ConnectionState::disconnecting;
    });
    // 6 s after `last`, so the limit lets it pass and the busy check refuses it. The window now
    // starts at 1'006'000.
    fake_now_ms = 1'006'000;
    EXPECT_EQ(c.ask(connect), R"x({"success":false,"error":"VPN is busy (disconnecting)"})x");
    fake_now_ms = 1'007'000;
    // One second into the new window, 4 s remain. The state is still disconnecting, so this also
    // shows that the rate limit is checked before the busy rule.
    EXPECT_EQ(c.ask(connect), R"x({"success":false,"error":"Rate limited: wait 4s before connecting again"})x");
}

// An engine check quotes the user's text in its error. The client gets the
// error whole; the service's log, which support reads and the diagnostics
// report embeds, gets only its start: one connect cannot wipe the history.
TEST_F(PipeServerTest, AConnectWhoseCheckQuotesAHugeKeyAddsOnlyAFewKiBToTheLog) {
    start_serving();
    const fs::path log_file = machine.data() / "service.log";
    // Comes after `start_serving`, which looks for its line in the memory sink; from here on
    // messages go to the file instead.
    corvane_common::logging::install({corvane_common::logging::Filter::parse("debug"),
                                      corvane_common::logging::Colour::never,
                                      corvane_common::logging::rotating_file_sink(log_file.string(), true, 16 << 20)});
    const std::string key(1'000'000, 'k');
    const std::string connect =
        request(kToken, R"x({"type":"ConnectXray","config_json":"{}","xray_config_json":"{\")x" + key + R"x(\":1}"})x");
    // A larger request would be refused for its length and would not reach the config check that
    // quotes the key.
    ASSERT_LE(connect.size(), corvane_common::ipc::MAX_MESSAGE_SIZE);

    Client c(machine.pipe_socket());
    EXPECT_EQ(c.ask(connect), R"x({"success":false,"error":"xray config: ')x" + key + R"x(' is not allowed"})x");
    const std::string logged = read_file(log_file);
    EXPECT_LT(logged.size(), 8u << 10) << logged.substr(0, 8192);
    EXPECT_NE(logged.find("VPN error: xray config: 'kkkk"), std::string::npos) << logged.substr(0, 8192);
    // The full message is 25 characters up to and including the opening quote, the key, and 16
    // from the closing quote on: 1000041 in all. The log keeps 4096, so the note says 995945 more
    // bytes.
    EXPECT_NE(logged.find("k… (" + std::to_string(25 + key.size() + 16 - 4096) + " more bytes)\n"), std::string::npos)
        << logged.substr(0, 8192);
}

TEST_F(PipeServerTest, OneClientAtATime) {
    start_serving();
    Client first(machine.pipe_socket());
    ASSERT_EQ(first.ask(kPing), R"x({"success":true})x");
    // While the first is served there is no listening instance.
    EXPECT_FALSE(Client(machine.pipe_socket()).connected());
    struct stat st {};
    // Every user may connect to the socket (0666), but the folder's 0755 lets just its owner add,
    // remove or replace files in it.
    ASSERT_EQ(::stat(machine.pipe_socket().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    ASSERT_EQ(::stat(machine.pipe_socket().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(PipeServerTest, StopWhileListening) {
    start_serving();
    stop->set();
    ASSERT_TRUE(eventually([&] { return finished.load(); }));
    EXPECT_TRUE(logged("Pipe server shutting down"));
}

TEST_F(PipeServerTest, StopWhileServingTakesEffectWhenTheConnectionWaits) {
    start_serving();
    Client c(machine.pipe_socket());
    // The answered Ping proves that the connection is being served when the stop comes; otherwise
    // this could become the listening case above.
    ASSERT_EQ(c.ask(kPing), R"x({"success":true})x");
    stop->set();
    EXPECT_TRUE(c.closed_by_server(5s));
    ASSERT_TRUE(eventually([&] { return finished.load(); }));
    EXPECT_TRUE(logged("Pipe server shutting down after client disconnect"));
}

TEST_F(PipeServerTest, AnotherHolderOfTheNameStopsTheServerAtOnce) {
    // Must stay alive for the whole test, since it is what keeps the server from taking the name.
    auto rival = platform::pipe::NameClaim::take("corvane");
    ASSERT_TRUE(rival.has_value());
    // Not `start_serving`: the server ends before there is a socket to wait for.
    start();
    ASSERT_TRUE(eventually([&] { return finished.load(); }));
    EXPECT_TRUE(logged("Failed to create initial pipe: Permission denied (os error 13)"));
}

TEST_F(PipeServerTest, AStaleSocketFileIsReplaced) {
    fs::create_directories(machine.pipe_socket().parent_path());
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, machine.pipe_socket().c_str(), sizeof address.sun_path - 1);
        // Binding creates the socket file, and closing the descriptor does not remove it. What
        // remains is a file that nobody listens on.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    start();
    // The stale file is there before the server: only an answer shows that the server took its place.
    EXPECT_TRUE(eventually([&] { return Client(machine.pipe_socket()).ask(kPing) == R"x({"success":true})x"; }));
}

TEST_F(PipeServerTest, NoNewInstanceAfterAClientEndsTheServer) {
    // Shortens the wait between the first failure and the retry, so the server gives up quickly.
    settings.retry_pause = std::chrono::milliseconds(50);
    start_serving();
    {
        Client c(machine.pipe_socket());
        ASSERT_EQ(c.ask(kPing), R"x({"success":true})x");
        // While it is served, the pipe folder goes and a file takes its place.
        fs::rename(machine.pipe_socket().parent_path(), machine.root() / "pipe-gone");
        // With a plain file where the folder should be, no socket can be made there, so both the
        // first try and the retry fail. The open connection does not depend on the path and lasts
        // until the client leaves this scope, which is when the server wants a new instance.
        write_file(machine.pipe_socket().parent_path(), "not a folder");
    }
    ASSERT_TRUE(eventually([&] { return finished.load(); }));
    EXPECT_TRUE(logged_prefix("Failed to create pipe instance: "));
    EXPECT_TRUE(logged_prefix("Failed to create pipe instance (retry): "));
}

}  // namespace
