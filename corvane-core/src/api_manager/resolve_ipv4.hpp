#pragma once
// IPv4 addresses of an API host, for the kill switch's API exception. The
// system resolver blocks, so the asynchronous form runs it on a blocking
// pool and resumes the caller on its own executor.

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <string>
#include <vector>

namespace corvane_core {

// The host text with port 443 through the system resolver: the IPv4 results as
// dotted quads, in the resolver's order with repeats kept; empty when the
// name does not resolve.
[[nodiscard]] std::vector<std::string> resolve_ipv4_blocking(const std::string& host);

template <typename Executor, typename Token = asio::use_awaitable_t<>>
auto resolve_ipv4(Executor blocking, std::string host, Token&& token = {}) {
    return asio::async_initiate<Token, void(std::vector<std::string>)>(
        [blocking](auto handler, std::string host) {
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            // Counted on the pool until the post returns: it wakes a pool
            // thread after letting go of the pool's lock, by when the answer
            // may be handed over already, and the pool's join waits only for
            // counted work.
            const auto submitting = asio::make_work_guard(blocking);
            asio::post(blocking, [h = std::move(handler), w = std::move(work), host = std::move(host)]() mutable {
                auto addresses = resolve_ipv4_blocking(host);
                auto executor = w.get_executor();
                asio::post(executor,
                           [h = std::move(h), a = std::move(addresses)]() mutable { std::move(h)(std::move(a)); });
            });
        },
        token, std::move(host));
}

}  // namespace corvane_core
