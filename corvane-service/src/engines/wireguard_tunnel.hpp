#pragma once
// The WireGuard tunnel service that carries a WireGuard connection.

#include <filesystem>
#include "common_names.hpp"

namespace corvane_service::engines {

namespace wireguard_tunnel {
// Removes the WireGuard tunnel service and its configuration, if any.
void uninstall(const std::filesystem::path& wireguard_dir);
}  // namespace wireguard_tunnel

}  // namespace corvane_service::engines
