#include "api_manager/async_rw_lock.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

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
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto g = co_await lock->read();
        events.push_back("R1 in");
        for (int i = 0; i < 5; ++i) co_await yield();
        events.push_back("R1 out");
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto g = co_await lock->read();
        events.push_back("R2 in");
        co_await yield();
        events.push_back("R2 out");
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto g = co_await lock->write();
        events.push_back("W in");
        *g = 42;
        co_await yield();
        events.push_back("W out");
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto g = co_await lock->read();
        events.push_back("R3 sees " + std::to_string(*g));
    }, asio::detached);
    io.run();

    const std::vector<std::string> expected = {"R1 in", "R2 in", "R2 out", "R1 out", "W in", "W out", "R3 sees 42"};
    EXPECT_EQ(events, expected);
}

TEST(AsyncRwLock, GuardKeepsTheLockAliveAndReleasesOnMove) {
    asio::io_context io;
    bool second_writer_ran = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto lock = AsyncRwLock<std::string>::create("a");
        auto g = co_await lock->write();
        auto moved = std::move(g);  // one release only, by the guard that holds it
        *moved += "b";
        lock.reset();  // the guard still holds the lock
        EXPECT_EQ(*moved, "ab");
        co_return;
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto lock = AsyncRwLock<int>::create(1);
        { auto g = co_await lock->write(); }
        { auto g = co_await lock->write(); second_writer_ran = true; }
    }, asio::detached);
    io.run();
    EXPECT_TRUE(second_writer_ran);
}
