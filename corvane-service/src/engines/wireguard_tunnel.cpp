#include "engines/wireguard_tunnel.hpp"

#include "common_names.hpp"

#include "common/log.hpp"

namespace corvane_service::engines {

namespace {
constexpr std::string_view kTarget = "corvane_service::vpn_handler";
}

// No WireGuard engine is wired in yet: say so rather than report a removal
// that did not happen.
void wireguard_tunnel::uninstall(const std::filesystem::path&) {
    logging::error(kTarget, "WireGuard tunnel removal is not implemented: nothing was removed");
}

}  // namespace corvane_service::engines
