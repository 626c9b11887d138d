#pragma once
// The stop routine both run modes end with, under the tunnel-state lock.

#include "common_names.hpp"

#include <asio/awaitable.hpp>

namespace corvane_service::tunnel {
class VpnHandler;
}

namespace corvane_service::host {

// Arms the kill-switch bridge when a kill switch is on, then tears the
// tunnel down. The caller holds the lock.
[[nodiscard]] asio::awaitable<void> run_stop_steps(tunnel::VpnHandler& handler);

}  // namespace corvane_service::host
