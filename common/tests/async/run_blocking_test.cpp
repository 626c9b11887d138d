// The blocking-job helper on a real pool and a real one-thread runtime:
// where the job runs and the task resumes, a job that throws, a cancelled
// wait and the job's late result.

#include "common/async/run_blocking.hpp"

#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

using corvane_common::async::run_blocking;

constexpr auto kEventLimit = std::chrono::seconds(30);

template <typename T>
T ready(std::future<T>& future) {
    if (future.wait_for(kEventLimit) != std::future_status::ready) {
        ADD_FAILURE() << "no completion in time";
        std::abort();  // the work still references the test's objects
    }
    return future.get();
}

class RunBlocking : public ::testing::Test {
protected:
    ~RunBlocking() override {
        pool.join();
        runtime.join();
    }

    template <typename T>
    T run(asio::awaitable<T> task) {
        auto done = asio::co_spawn(runtime, std::move(task), asio::use_future);
        return ready(done);
    }

    // One thread: a task that blocked it would hold up every other task.
    asio::thread_pool runtime{1};
    asio::thread_pool pool{1};
};

TEST_F(RunBlocking, TheJobBlocksAPoolThreadAndTheTaskResumesOnItsOwn) {
    struct Seen {
        std::thread::id task, job, resumed;
        bool freed_by_another_task = false;
    };
    std::promise<void> release;
    auto task = [&]() -> asio::awaitable<Seen> {
        Seen seen;
        seen.task = std::this_thread::get_id();
        auto job = [&seen, released = release.get_future()] {
            seen.job = std::this_thread::get_id();
            return released.wait_for(kEventLimit) == std::future_status::ready;
        };
        auto waiting = run_blocking(pool.get_executor(), std::move(job));
        // Runs only once the wait has left the runtime's one thread free.
        asio::post(runtime, [&release] { release.set_value(); });
        const auto freed = co_await std::move(waiting);
        seen.resumed = std::this_thread::get_id();
        seen.freed_by_another_task = freed.value_or(false);
        co_return seen;
    };
    const Seen seen = run(task());
    EXPECT_TRUE(seen.freed_by_another_task);
    EXPECT_NE(seen.job, seen.task);
    EXPECT_EQ(seen.resumed, seen.task);
}

TEST_F(RunBlocking, AJobThatThrowsGivesNoneAndThePoolRunsOn) {
    const struct {
        const char* name;
        std::function<int()> job;
        std::optional<int> result;
    } cases[] = {
        {"a value", [] { return 7; }, 7},
        {"a standard exception", []() -> int { throw std::runtime_error("lookup failed"); }, std::nullopt},
        {"a thrown non-exception", []() -> int { throw 42; }, std::nullopt},
        {"a value after them, on the pool's one thread", [] { return 8; }, 8},
    };
    for (const auto& c : cases) EXPECT_EQ(run(run_blocking(pool.get_executor(), c.job)), c.result) << c.name;
}

// What a job hands over and must not leak, a descriptor say: its end is
// seen by the test.
class Handle {
public:
    explicit Handle(std::shared_ptr<std::promise<void>> closed) : closed_(std::move(closed)) {}
    Handle(Handle&&) = default;
    Handle& operator=(Handle&&) = delete;
    ~Handle() {
        if (closed_) closed_->set_value();
    }

private:
    std::shared_ptr<std::promise<void>> closed_;
};

TEST_F(RunBlocking, ACancelledWaitEndsAtOnceAndTheLateResultIsClosed) {
    std::promise<void> started;
    std::promise<void> release;
    auto closed = std::make_shared<std::promise<void>>();
    auto closed_seen = closed->get_future();
    auto job = [&started, released = release.get_future(), closed] {
        started.set_value();
        (void)released.wait_for(kEventLimit);
        return Handle(closed);
    };
    asio::cancellation_signal cancel;
    auto waiting = asio::co_spawn(runtime, run_blocking(pool.get_executor(), std::move(job)),
                                  asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    auto running = started.get_future();
    ready(running);
    // Emitted where the task runs, as a race's other side does.
    asio::post(runtime, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });

    // Over while the job still blocks: nothing comes of it.
    EXPECT_FALSE(ready(waiting).has_value());
    EXPECT_EQ(closed_seen.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    release.set_value();
    ready(closed_seen);
}

}  // namespace
