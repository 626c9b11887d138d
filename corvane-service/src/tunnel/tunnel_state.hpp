#pragma once
// The one VpnHandler of a run behind its one lock, shared by the core, the
// supervision task and the pipe connections.

#include "async/async_mutex.hpp"
#include "common_names.hpp"
#include "tunnel/vpn_handler.hpp"

#include <memory>

namespace corvane_service::tunnel {

struct TunnelState {
    explicit TunnelState(VpnHandler h) : handler(std::move(h)) {}
    async::AsyncMutex lock;
    VpnHandler handler;  // touched only while `lock` is held
};

using SharedTunnelState = std::shared_ptr<TunnelState>;

}  // namespace corvane_service::tunnel
