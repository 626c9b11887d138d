#pragma once
// Running a blocking job on a pool and resuming the awaiting task on its
// own executor with the job's result, so no runtime thread blocks on it.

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
#include <type_traits>
#include <utility>

namespace corvane_common::async {

// None when the job threw, or when the wait was cancelled: a cancelled wait
// completes at once, and the job, which cannot be stopped, runs on to its
// end on the pool, where its late result is dropped (so a handle it made is
// closed, never leaked). A job whose wait may be cancelled owns what it
// uses: it may outlive the awaiting task. As for every Asio operation, the
// cancellation comes from where the task runs: on a multi-threaded runtime,
// a race of the wait against a timer runs on a strand.
template <typename Job, typename T = std::remove_cvref_t<std::invoke_result_t<Job&>>>
[[nodiscard]] asio::awaitable<std::optional<T>> run_blocking(asio::any_io_executor pool, Job job) {
    static_assert(!std::is_void_v<T>, "a blocking job returns its result");
    auto initiate = [pool](auto handler, Job job) {
        using Handler = decltype(handler);
        using Guard = asio::executor_work_guard<asio::associated_executor_t<Handler>>;
        // Whichever comes first, the job's end or the cancellation, takes the
        // handler; the other finds it gone.
        struct Waiter {
            std::mutex mutex;
            std::optional<Handler> handler;
            std::optional<Guard> work;
        };
        auto waiter = std::make_shared<Waiter>();
        waiter->work.emplace(asio::make_work_guard(asio::get_associated_executor(handler)));
        auto slot = asio::get_associated_cancellation_slot(handler);
        waiter->handler.emplace(std::move(handler));
        auto finish = [waiter](std::optional<T> result) {
            std::optional<Handler> h;
            std::optional<Guard> w;
            {
                std::lock_guard lock(waiter->mutex);
                if (!waiter->handler) return;  // already completed: the result is dropped here
                h.emplace(std::move(*waiter->handler));
                w.emplace(std::move(*waiter->work));
                waiter->handler.reset();
                waiter->work.reset();
            }
            auto executor = w->get_executor();
            asio::post(executor, [h = std::move(*h), r = std::move(result)]() mutable { std::move(h)(std::move(r)); });
        };
        if (slot.is_connected()) slot.assign([finish](asio::cancellation_type) { finish(std::nullopt); });
        // Counted on the pool until the post returns: it wakes a pool thread
        // after letting go of the pool's lock, by when the result may be
        // handed over already, and a pool's join waits only for counted work.
        const auto submitting = asio::make_work_guard(pool);
        asio::post(pool, [finish, job = std::move(job)]() mutable {
            std::optional<T> result;
            try {
                result.emplace(job());
            } catch (...) {
                result.reset();
            }
            finish(std::move(result));
        });
    };
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<T>)>(initiate, asio::use_awaitable,
                                                                                       std::move(job));
}

}  // namespace corvane_common::async
