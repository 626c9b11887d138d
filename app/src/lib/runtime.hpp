#pragma once
// The asynchronous runtime that runs the task commands: worker threads for
// the tasks and a separate blocking pool for work that blocks its thread
// (process enumeration, name resolution, starting the browser).

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>

#include <cstddef>

namespace corvane_lib {

class Runtime {
public:
    Runtime(std::size_t workers, std::size_t blocking);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    [[nodiscard]] asio::any_io_executor executor() { return workers_.get_executor(); }
    [[nodiscard]] asio::any_io_executor blocking() { return blocking_.get_executor(); }

    // Waits for the work in flight and stops both pools.
    void join();

    // The process's runtime, created on first use, never destroyed.
    [[nodiscard]] static Runtime& process_wide();

private:
    asio::thread_pool workers_;
    asio::thread_pool blocking_;
};

}  // namespace corvane_lib
