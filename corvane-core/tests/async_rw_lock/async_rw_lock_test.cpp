#include "api_manager/async_rw_lock.hpp"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

using corvane_core::AsyncRwLock;

namespace {

// Gives the other tasks a turn on a single-threaded context.
asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

}  // namespace

TEST(AsyncRwLock, ReadersShareWritersWaitInArrivalOrder) {
    asio::io_context io;
    auto lock = AsyncRwLock<int>::create(0);
    std::vector<std::string> events;

    // R1 and R2 read together; W waits for both; R3, arriving after W, waits for W.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto g = co_await lock->read();
            events.push_back("R1 in");
            for (int i = 0; i < 5; ++i) co_await yield();
            events.push_back("R1 out");
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto g = co_await lock->read();
            events.push_back("R2 in");
            co_await yield();
            events.push_back("R2 out");
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto g = co_await lock->write();
            events.push_back("W in");
            *g = 42;
            co_await yield();
            events.push_back("W out");
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto g = co_await lock->read();
            events.push_back("R3 sees " + std::to_string(*g));
        },
        asio::detached);
    io.run();

    const std::vector<std::string> expected = {"R1 in", "R2 in", "R2 out", "R1 out", "W in", "W out", "R3 sees 42"};
    EXPECT_EQ(events, expected);
}

TEST(AsyncRwLock, GuardKeepsTheLockAlive) {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto lock = AsyncRwLock<std::string>::create("a");
            auto g = co_await lock->write();
            *g += "b";
            lock.reset();  // the guard still holds the lock
            EXPECT_EQ(*g, "ab");
            co_return;
        },
        asio::detached);
    io.run();
}

namespace {

// Takes the lock through `acquire`, moves the guard and drops the moved-from
// one, then holds the lock for a few turns.
template <typename Guard>
asio::awaitable<void> hold_after_move(asio::awaitable<Guard> acquire, std::vector<std::string>& events) {
    std::optional<Guard> held;
    {
        Guard first = co_await std::move(acquire);
        held.emplace(std::move(first));
    }  // `first` is dropped here, moved from: it must release nothing
    events.push_back("holder in");
    for (int i = 0; i < 5; ++i) co_await yield();
    events.push_back("holder out");
}

}  // namespace

TEST(AsyncRwLock, MovedFromGuardReleasesNothing) {
    // A writer queued behind the holder gets in only when the guard that
    // holds the lock lets go; a release by the moved-from guard lets it in early.
    for (const bool write : {false, true}) {
        SCOPED_TRACE(write ? "write guard" : "read guard");
        asio::io_context io;
        auto lock = AsyncRwLock<int>::create(0);
        std::vector<std::string> events;
        if (write) {
            asio::co_spawn(io, hold_after_move(lock->write(), events), asio::detached);
        } else {
            asio::co_spawn(io, hold_after_move(lock->read(), events), asio::detached);
        }
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto g = co_await lock->write();
                events.push_back("writer in");
            },
            asio::detached);
        // Bounded: after a double release the writer may never get in.
        io.run_for(std::chrono::seconds(10));

        const std::vector<std::string> expected = {"holder in", "holder out", "writer in"};
        EXPECT_EQ(events, expected);
    }
}
