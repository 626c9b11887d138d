#pragma once
// The interface aliases of the tunnels the engines bring up. The teardown,
// the supervision, the kill switch and the start-up clean-up all find a
// tunnel by these names, so they must agree with what the engines create.

#include "common_names.hpp"

#include <string_view>

namespace corvane_service::engines {

// The WireGuard tunnel's name: the stem of its configuration file, the
// suffix of its tunnel service and the alias of its adapter.
inline constexpr std::string_view kWireGuardAlias = "corvane0";
// The TUN interface that sing-box creates for the Xray tunnel.
inline constexpr std::string_view kXrayTunAlias = "corvane-tun";

}  // namespace corvane_service::engines
