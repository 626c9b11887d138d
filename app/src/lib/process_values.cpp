/*
 * Builds the lock around a VPN manager, either for the whole process or for a caller that supplies
 * its own seams.
 */
#include "lib/process_values.hpp"

namespace corvane_lib {

std::shared_ptr<VpnManagerLock> make_vpn_manager_lock(const corvane_core::ApiManager& api) {
    return VpnManagerLock::create(corvane_core::vpn::VpnManager::new_state(api));
}

std::shared_ptr<VpnManagerLock> make_vpn_manager_lock(const corvane_core::ApiManager& api,
                                                      corvane_core::vpn::VpnManagerSeams seams) {
    return VpnManagerLock::create(corvane_core::vpn::VpnManager::new_state(api, std::move(seams)));
}

// The static's initialiser runs once, even with concurrent callers; the first star at the return
// reaches the shared pointer, the second the lock.
VpnManagerLock& VpnManagerInstance::operator*() const {
    // Never destroyed, like API_MANAGER: a task may still hold it at exit.
    static auto* const instance =
        new std::shared_ptr<VpnManagerLock>(make_vpn_manager_lock(*corvane_core::API_MANAGER));
    return **instance;
}

}  // namespace corvane_lib
