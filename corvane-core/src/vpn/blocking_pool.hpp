#pragma once
// The process's pool for blocking work of the VPN manager (the pipe open
// with its greeting, name lookups), and the way a task waits for one job
// there without blocking its own thread.

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace corvane_core::vpn {

inline constexpr int kBlockingPoolThreads = 4;

// Made on first use, kept until the process ends.
[[nodiscard]] asio::any_io_executor blocking_executor();

// Runs `job` on `blocking` and completes with its result on the caller's
// executor. A cancelled wait completes at once with none; the job still
// runs to its end and its late result is dropped (so a handle it made is
// closed, never leaked).
template <typename T, typename Job>
[[nodiscard]] asio::awaitable<std::optional<T>> run_blocking(asio::any_io_executor blocking, Job job) {
    auto initiate = [blocking](auto handler, Job job) {
        using Handler = decltype(handler);
        using Guard = asio::executor_work_guard<asio::associated_executor_t<Handler>>;
        struct State {
            std::mutex mutex;
            std::optional<Handler> handler;
            std::optional<Guard> work;
        };
        auto state = std::make_shared<State>();
        state->work.emplace(asio::make_work_guard(asio::get_associated_executor(handler)));
        auto slot = asio::get_associated_cancellation_slot(handler);
        state->handler.emplace(std::move(handler));
        auto finish = [state](std::optional<T> result) {
            std::optional<Handler> h;
            std::optional<Guard> w;
            {
                std::lock_guard lock(state->mutex);
                if (!state->handler) return;  // already completed: the result is dropped
                h.emplace(std::move(*state->handler));
                w.emplace(std::move(*state->work));
                state->handler.reset();
                state->work.reset();
            }
            auto executor = w->get_executor();
            asio::post(executor, [h = std::move(*h), r = std::move(result)]() mutable { std::move(h)(std::move(r)); });
        };
        if (slot.is_connected()) slot.assign([finish](asio::cancellation_type) { finish(std::nullopt); });
        // Counted on the pool until the post returns: it wakes a pool thread
        // after letting go of the pool's lock, by when the result may be
        // handed over already, and a pool's join waits only for counted work.
        const auto submitting = asio::make_work_guard(blocking);
        asio::post(blocking, [finish, job = std::move(job)]() mutable { finish(std::optional<T>(job())); });
    };
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<T>)>(initiate, asio::use_awaitable,
                                                                                       std::move(job));
}

}  // namespace corvane_core::vpn
