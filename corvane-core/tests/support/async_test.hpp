#pragma once
// Runs coroutines of the core library on a small multi-threaded runtime, as
// the application does, with a bound on every wait.

#include "api_manager/api_manager.hpp"
#include "api_manager/http_client.hpp"
#include "common/log.hpp"
#include "fakes/backend/fake_backend.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace core_test {

inline constexpr auto kWaitLimit = std::chrono::seconds(60);

class Runtime {
public:
    explicit Runtime(int threads = 3) : work_(asio::make_work_guard(io_)) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Runtime() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    asio::io_context& io() { return io_; }

    template <typename T>
    T run(asio::awaitable<T> task) {
        auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
        if (future.wait_for(kWaitLimit) != std::future_status::ready) {
            ADD_FAILURE() << "task did not finish in time";
            std::abort();  // the task still references the test's objects
        }
        return future.get();
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

inline corvane_core::http::TestTransport transport_for(const fake_backend::FakeBackend& backend) {
    return {backend.ca_file(), backend.connect_to()};
}

}  // namespace core_test
