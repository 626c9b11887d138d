#include "engines/engine_child.hpp"

#include "common_names.hpp"

#include "async/blocking_pool.hpp"
#include "platform/process.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

namespace corvane_service::engines {

asio::awaitable<std::expected<uint32_t, std::string>> process::wait_blocking(EngineChild child) {
    auto running = std::move(child.process);
    if (!running) co_return std::unexpected(std::string("no process recorded"));
    // Named first: GCC 12 destroys a temporary of a co_await expression
    // twice, which released the process handle twice.
    auto stop = [running]() -> asio::awaitable<std::expected<uint32_t, std::string>> {
        auto code = running->terminate_and_wait();
        if (!code) co_return std::unexpected(code.error().text);
        co_return *code;
    };
    auto stopped = asio::co_spawn(async::blocking_pool().get_executor(), std::move(stop), asio::use_awaitable);
    co_return co_await std::move(stopped);
}

}  // namespace corvane_service::engines
