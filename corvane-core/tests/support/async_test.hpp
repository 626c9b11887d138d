#pragma once
// Runs coroutines of the core library on a small multi-threaded runtime, as
// the application does, with a bound on every wait.

#include "api_manager/api_manager.hpp"
#include "api_manager/http_client.hpp"
#include "common/log.hpp"
#include "fakes/backend/fake_backend.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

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

// Captures the log lines of one test.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<corvane_common::logging::MemorySink>()) {
        corvane_common::logging::install({corvane_common::logging::Filter::parse("info"), corvane_common::logging::Colour::never, sink_});
    }
    ~LogCapture() { corvane_common::logging::install({corvane_common::logging::Filter::parse("off"), corvane_common::logging::Colour::never, sink_}); }
    std::vector<std::string> messages() const { return sink_->messages(); }
    std::vector<std::string> lines() const { return sink_->lines(); }
    void clear() { sink_->clear(); }

private:
    std::shared_ptr<corvane_common::logging::MemorySink> sink_;
};

// A temporary folder removed with the fixture.
class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/corvane-core-test-XXXXXX";
        if (::mkdtemp(name) == nullptr) std::abort();
        path_ = name;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace core_test
