#pragma once
// A point a task waits at until a number of arrivals have been counted or a
// deadline has passed. Arrivals may come from any thread (tasks on other
// runtime threads); the count and the timer live on one strand.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace corvane_lib::commands {

class Gate : public std::enable_shared_from_this<Gate> {
    struct Private {};

public:
    Gate(Private, asio::any_io_executor executor, std::size_t arrivals)
        : strand_(asio::make_strand(executor)), timer_(strand_), remaining_(arrivals) {}

    [[nodiscard]] static std::shared_ptr<Gate> create(asio::any_io_executor executor, std::size_t arrivals) {
        return std::make_shared<Gate>(Private{}, std::move(executor), arrivals);
    }

    void arrive() {
        asio::post(strand_, [self = shared_from_this()] {
            if (self->remaining_ > 0 && --self->remaining_ == 0) self->timer_.cancel();
        });
    }

    // True when every arrival came before the deadline.
    [[nodiscard]] asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline) {
        auto waiting = asio::co_spawn(strand_, wait_on_strand(shared_from_this(), deadline), asio::use_awaitable);
        co_return co_await std::move(waiting);
    }

private:
    [[nodiscard]] static asio::awaitable<bool> wait_on_strand(std::shared_ptr<Gate> self,
                                                              std::chrono::steady_clock::time_point deadline) {
        while (self->remaining_ > 0 && std::chrono::steady_clock::now() < deadline) {
            self->timer_.expires_at(deadline);
            auto wait = self->timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            (void)co_await std::move(wait);
        }
        co_return self->remaining_ == 0;
    }

    asio::strand<asio::any_io_executor> strand_;
    asio::steady_timer timer_;
    std::size_t remaining_;
};

}  // namespace corvane_lib::commands
