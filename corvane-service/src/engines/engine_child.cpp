#include "engines/engine_child.hpp"

#include "common_names.hpp"

#include "async/blocking_pool.hpp"
#include "common/async/run_blocking.hpp"
#include "platform/process.hpp"

#include <optional>

namespace corvane_service::engines {

namespace {

[[nodiscard]] asio::awaitable<std::expected<uint32_t, std::string>> stop_on_pool(EngineChild child,
                                                                                 std::optional<ExitGrace> grace) {
    auto running = std::move(child.process);
    if (!running) co_return std::unexpected(std::string("no process recorded"));
    // Named first: GCC 12 destroys a temporary of a co_await expression
    // twice, which released the process handle twice.
    auto stop = [running, grace]() -> std::expected<uint32_t, std::string> {
        if (grace) (void)process::ask_to_exit(running->process(), *grace);
        auto code = running->terminate_and_wait();
        if (!code) return std::unexpected(code.error().text);
        return *code;
    };
    auto stopping = corvane_common::async::run_blocking(async::blocking_pool().get_executor(), std::move(stop));
    auto stopped = co_await std::move(stopping);
    if (!stopped) co_return std::unexpected(std::string("the stop ended abnormally"));
    co_return std::move(*stopped);
}

}  // namespace

asio::awaitable<std::expected<uint32_t, std::string>> process::wait_blocking(EngineChild child) {
    return stop_on_pool(std::move(child), std::nullopt);
}

asio::awaitable<std::expected<uint32_t, std::string>> process::wait_blocking(EngineChild child, ExitGrace grace) {
    return stop_on_pool(std::move(child), grace);
}

bool process::ask_to_exit(const platform::process::Process& process, ExitGrace grace) {
    for (auto limit : {grace.first, grace.second}) {
        if (!process.request_exit()) return false;
        auto ended = process.wait_exit_for(limit);
        if (!ended) return false;
        if (*ended) return true;
    }
    return false;
}

}  // namespace corvane_service::engines
