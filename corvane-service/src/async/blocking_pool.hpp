#pragma once
// The runtime's pool for blocking work (waits for engine processes), so
// the single runtime thread never blocks on one.

#include <asio/thread_pool.hpp>
#include "common_names.hpp"

namespace corvane_service::async {

[[nodiscard]] asio::thread_pool& blocking_pool();

}  // namespace corvane_service::async
