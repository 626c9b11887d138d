// The service host's control handler, stop signal and uninstall order.

#include "host/service_host.hpp"
#include "common/log.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <future>
#include <thread>

#include "support/service_names.hpp"

namespace {

class ServiceHostTest : public ::testing::Test {
protected:
    std::shared_ptr<corvane_common::logging::MemorySink> log = std::make_shared<corvane_common::logging::MemorySink>();
    void SetUp() override {
        corvane_common::logging::Config config;
        config.colour = corvane_common::logging::Colour::never;
        config.sink = log;
        corvane_common::logging::install(config);
    }
    void TearDown() override { corvane_common::logging::install(corvane_common::logging::Config{}); }
};

TEST_F(ServiceHostTest, ControlHandlerAnswers) {
    asio::io_context io;
    struct Case {
        uint32_t control;
        uint32_t answer;
        bool stops;
    };
    const std::vector<Case> cases = {
        {1, 0, true},     // stop
        {5, 0, true},     // shutdown
        {4, 0, false},    // interrogate
        {2, 120, false},  // pause
        {3, 120, false},  // continue
        {6, 120, false},  // parameter change
        {0x10, 120, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        log->clear();
        auto [sender, receiver] = StopSignal::make(io.get_executor());
        EXPECT_EQ(ServiceHost::on_control(c.control, 0, nullptr, sender), c.answer);
        EXPECT_EQ(receiver.value(), c.stops);
        EXPECT_EQ(log->messages(),
                  c.stops ? std::vector<std::string>{"Service stop/shutdown requested"} : std::vector<std::string>{});
        sender.detach_runtime();
    }
}

TEST_F(ServiceHostTest, AStopSetBeforeTheFirstWaitIsNotLost) {
    asio::io_context io;
    auto [sender, receiver] = StopSignal::make(io.get_executor());
    sender.set();
    sender.set();  // a second stop changes nothing
    std::optional<bool> seen;
    asio::co_spawn(io, receiver.changed(), [&](std::exception_ptr, bool value) { seen = value; });
    io.run();
    EXPECT_EQ(seen, true);
}

TEST_F(ServiceHostTest, APanicDescribesWhereAndWhat) {
    EXPECT_EQ((PanicInfo{"src/main.rs:3:5", "boom"}).description(), "panicked at src/main.rs:3:5:\nboom");
    EXPECT_EQ((PanicInfo{"src/main.rs:3:5", std::nullopt}).description(), "panicked at src/main.rs:3:5");
}

// The supervision task on a runtime thread of its own; the tunnel state is
// touched only on that thread.
class SupervisionRun {
public:
    SupervisionRun(SharedTunnelState state, std::chrono::steady_clock::duration period) : state_(std::move(state)) {
        asio::co_spawn(io_, ServiceHost::supervision_task(state_, period), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~SupervisionRun() {
        work_.reset();
        asio::post(io_, [this] { io_.stop(); });
        thread_.join();
    }
    template <typename Fn>
    auto on_runtime(Fn fn) {
        std::promise<decltype(fn(*state_))> done;
        auto result = done.get_future();
        asio::post(io_, [&] {
            if constexpr (std::is_void_v<decltype(fn(*state_))>) {
                fn(*state_);
                done.set_value();
            } else {
                done.set_value(fn(*state_));
            }
        });
        return result.get();
    }
    // The same once the runtime's own timers have passed `delay` from now:
    // timers fire in order of expiry, so every tick due before then has
    // been taken first, however late the runtime gets to them.
    template <typename Fn>
    auto on_runtime_after(std::chrono::steady_clock::duration delay, Fn fn) {
        std::promise<decltype(fn(*state_))> done;
        auto result = done.get_future();
        asio::post(io_, [&] {
            auto timer = std::make_shared<asio::steady_timer>(io_, delay);
            timer->async_wait([&, timer](std::error_code) { done.set_value(fn(*state_)); });
        });
        return result.get();
    }

private:
    SharedTunnelState state_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::thread thread_;
};

TEST_F(ServiceHostTest, SupervisionChecksAtOnceAndSkipsTicksWhileTheLockIsHeld) {
    using namespace std::chrono_literals;
    const auto long_ago = std::chrono::steady_clock::now() - 1h;
    auto connected_state = [&] {
        auto state = std::make_shared<TunnelState>(VpnHandler{});
        state->handler.state = corvane_common::ipc::ConnectionState::connected;
        state->handler.protocol =
            corvane_common::ipc::TunnelProtocol::openvpn;  // no loss found: a check only moves the time
        state->handler.last_supervision = long_ago;
        return state;
    };
    auto checked = [&](TunnelState& s) { return s.handler.last_supervision != long_ago; };
    auto eventually_checked = [&](SupervisionRun& run) {
        for (int i = 0; i < 300; ++i) {
            if (run.on_runtime(checked)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };

    {
        // A period longer than the test: only the first tick, due at once.
        SupervisionRun run(connected_state(), 1h);
        EXPECT_TRUE(eventually_checked(run));
    }
    {
        auto state = connected_state();
        std::optional<AsyncMutex::Guard> held = state->lock.try_lock();
        ASSERT_TRUE(held);
        SupervisionRun run(state, 50ms);
        // Past the tick due at once and the next few.
        EXPECT_FALSE(run.on_runtime_after(200ms, [&](TunnelState& s) {
            bool ran = checked(s);
            held.reset();
            return ran;
        }));
        EXPECT_TRUE(eventually_checked(run));
    }
}

// Records the order of the uninstall's steps.
class RecordingSteps : public UninstallSteps {
public:
    std::vector<std::string> calls;
    bool service_opens = true;
    int polls_until_stopped = 2;
    bool bridge_fails = false;

    std::expected<void, std::string> open_service() override {
        calls.push_back("open");
        if (!service_opens) return std::unexpected(std::string("The specified service does not exist"));
        return {};
    }
    void send_stop() override { calls.push_back("stop"); }
    bool is_stopped() override {
        calls.push_back("query");
        return --polls_until_stopped <= 0;
    }
    void delete_saved_state() override { calls.push_back("delete kill_switch.json"); }
    std::expected<bool, std::string> remove_bridge() override {
        calls.push_back("remove bridge");
        if (bridge_fails) return std::unexpected(std::string("Failed to open WFP engine: error code 5"));
        return true;
    }
    std::expected<void, std::string> delete_service() override {
        calls.push_back("delete service");
        return {};
    }
};

struct Captured {
    std::string out;
    std::string err;
};

// Pauses that return at once: the steps decide when the service stops.
UninstallTimings without_pauses() {
    UninstallTimings timings;
    timings.pause = [](std::chrono::milliseconds) {};
    return timings;
}

Captured capture_uninstall(bool keep_state, RecordingSteps& steps, int& exit_code,
                           UninstallTimings timings = without_pauses()) {
    char* out_buffer = nullptr;
    char* err_buffer = nullptr;
    size_t out_size = 0, err_size = 0;
    std::FILE* out = ::open_memstream(&out_buffer, &out_size);
    std::FILE* err = ::open_memstream(&err_buffer, &err_size);
    exit_code = ServiceHost::uninstall(keep_state, steps, out, err, timings);
    std::fclose(out);
    std::fclose(err);
    Captured c{out_buffer, err_buffer};
    std::free(out_buffer);
    std::free(err_buffer);
    return c;
}

TEST_F(ServiceHostTest, UninstallStopsAndWaitsBeforeTheStateAndTheBridgeGo) {
    RecordingSteps steps;
    int code = -1;
    auto printed = capture_uninstall(false, steps, code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(steps.calls, (std::vector<std::string>{"open", "stop", "query", "query", "delete kill_switch.json",
                                                     "remove bridge", "delete service"}));
    EXPECT_EQ(printed.out, "Corvane Service uninstalled successfully\n");
    EXPECT_EQ(printed.err, "");
}

TEST_F(ServiceHostTest, UninstallWithoutAServiceStillRemovesTheStateAndTheBridge) {
    RecordingSteps steps;
    steps.service_opens = false;
    steps.bridge_fails = true;
    int code = -1;
    auto printed = capture_uninstall(false, steps, code);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(steps.calls, (std::vector<std::string>{"open", "delete kill_switch.json", "remove bridge"}));
    EXPECT_EQ(printed.err,
              "Could not remove the kill switch bridge: Failed to open WFP engine: error code 5\n"
              "Failed to uninstall service: The specified service does not exist\n");
    EXPECT_EQ(printed.out, "");
}

TEST_F(ServiceHostTest, UninstallKeepingTheStateAndAServiceThatNeverStops) {
    RecordingSteps steps;
    steps.polls_until_stopped = 1'000'000;
    int code = -1;
    // The default limits on a clock that only the pauses move: 150 s of
    // polls every 250 ms, then the uninstall goes on.
    std::chrono::steady_clock::time_point clock{};
    UninstallTimings timings;
    timings.now = [&] { return clock; };
    timings.pause = [&](std::chrono::milliseconds interval) { clock += interval; };
    auto printed = capture_uninstall(true, steps, code, timings);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(clock.time_since_epoch(), std::chrono::seconds(150));
    EXPECT_EQ(std::count(steps.calls.begin(), steps.calls.end(), "query"), 601);
    EXPECT_EQ(steps.calls.front(), "open");
    EXPECT_EQ(steps.calls.back(), "delete service");
    for (const auto& call : steps.calls) {
        EXPECT_NE(call, "delete kill_switch.json");
        EXPECT_NE(call, "remove bridge");
    }
}

}  // namespace
