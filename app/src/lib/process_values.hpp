#pragma once
// The values the whole process shares: whether it was started hidden, and
// the one VPN manager behind its asynchronous lock (API_MANAGER, the one API
// manager, lives with the API layer).

#include "api_manager/async_rw_lock.hpp"
#include "vpn/manager.hpp"

#include <atomic>
#include <memory>

namespace corvane_lib {

// Set once at start by --hidden, cleared by the first reveal.
inline std::atomic<bool> START_HIDDEN{false};

// One holder at a time: only the write side of the lock is ever taken.
using VpnManagerLock = corvane_core::AsyncRwLock<corvane_core::vpn::VpnManager>;

// Built on first use from a copy of API_MANAGER (built first when needed);
// concurrent first users wait for the one construction.
struct VpnManagerInstance {
    VpnManagerLock& operator*() const;
    VpnManagerLock* operator->() const { return &**this; }
};
inline constexpr VpnManagerInstance VPN_MANAGER{};

[[nodiscard]] std::shared_ptr<VpnManagerLock> make_vpn_manager_lock(const corvane_core::ApiManager& api);
[[nodiscard]] std::shared_ptr<VpnManagerLock> make_vpn_manager_lock(const corvane_core::ApiManager& api,
                                                                    corvane_core::vpn::VpnManagerSeams seams);

}  // namespace corvane_lib
