#pragma once
// Running a blocking job on the runtime's blocking pool and resuming the
// awaiting task on its own executor, so no runtime thread blocks.

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace corvane_lib::commands {

// None when the job ended by throwing (it "ended abnormally").
template <typename Executor, typename Job>
auto run_blocking(Executor blocking, Job job) {
    using T = std::invoke_result_t<Job&>;
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<T>)>(
        [blocking](auto handler, Job job) {
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            // Counted on the pool until the post returns: it wakes a pool
            // thread after letting go of the pool's lock, by when the result
            // may be handed over already, and the pool's join (the runtime's)
            // waits only for counted work.
            const auto submitting = asio::make_work_guard(blocking);
            asio::post(blocking, [h = std::move(handler), w = std::move(work), job = std::move(job)]() mutable {
                std::optional<T> result;
                try {
                    result.emplace(job());
                } catch (...) {
                    result.reset();
                }
                auto executor = w.get_executor();
                asio::post(executor,
                           [h = std::move(h), r = std::move(result)]() mutable { std::move(h)(std::move(r)); });
            });
        },
        asio::use_awaitable, std::move(job));
}

}  // namespace corvane_lib::commands
