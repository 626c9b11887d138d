#pragma once
// The bridge: the transition set under fixed keys in a plain session, so it
// outlives the service process (but not a reboot). Its fixed keys are what
// lets the next start, or an uninstall, find and remove all of it.

#include "common/net.hpp"
#include "common_names.hpp"
#include "platform/wfp.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane_service::guards::kill_switch {

// Replaces any bridge left from an earlier stop. Only arms: the caller logs
// a failure and tears the tunnel down.
[[nodiscard]] std::expected<void, std::string> arm_bridge(std::optional<std::pair<net::Ipv4, uint16_t>> endpoint,
                                                          const std::vector<net::Ipv4>& bypass_ips);
// True when something was removed.
[[nodiscard]] std::expected<bool, std::string> remove_bridge();
// The bridge's filters and sublayer, inside the caller's open transaction;
// true when something was deleted.
[[nodiscard]] std::expected<bool, std::string> delete_bridge_objects(platform::wfp::Engine& engine);

}  // namespace corvane_service::guards::kill_switch
