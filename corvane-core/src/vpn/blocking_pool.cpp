#include "vpn/blocking_pool.hpp"

#include <asio/thread_pool.hpp>

namespace corvane_core::vpn {

asio::any_io_executor blocking_executor() {
    static asio::thread_pool pool(kBlockingPoolThreads);
    return pool.get_executor();
}

}  // namespace corvane_core::vpn
