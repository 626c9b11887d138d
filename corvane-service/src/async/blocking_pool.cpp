#include "async/blocking_pool.hpp"

#include "common_names.hpp"

namespace corvane_service::async {

namespace {
constexpr std::size_t kBlockingThreads = 2;
}

asio::thread_pool& blocking_pool() {
    static asio::thread_pool pool(kBlockingThreads);
    return pool;
}

}  // namespace corvane_service::async
