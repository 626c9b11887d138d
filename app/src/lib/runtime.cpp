/*
 * Owns the two thread pools and builds the process's shared pair on first use.
 */
#include "lib/runtime.hpp"

#include "platform/limits.hpp"

#include <algorithm>
#include <thread>

namespace corvane_lib {
namespace {

constexpr std::size_t kBlockingThreads = 8;

}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t blocking) : workers_(workers), blocking_(blocking) {}

Runtime::~Runtime() { join(); }

void Runtime::join() {
    // Workers go first: a task still running may yet hand work to the blocking pool.
    workers_.join();
    blocking_.join();
}

Runtime& Runtime::process_wide() {
    static Runtime* const runtime = [] {
        // Every latency probe holds a socket at the same time.
        (void)platform::limits::raise_open_file_limit();
        // hardware_concurrency may return 0 when the count is unknown; the minimum then gives 2.
        const std::size_t workers = std::max<std::size_t>(2, std::thread::hardware_concurrency());
        return new Runtime(workers, kBlockingThreads);
    }();
    return *runtime;
}

}  // namespace corvane_lib
