#pragma once
// One kill-switch set: its sublayer, then the named rules whose condition
// holds for the inputs, in their fixed order.

#include "common/net.hpp"
#include "common_names.hpp"
#include "guards/kill_switch/kill_switch.hpp"
#include "platform/wfp.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace corvane_service::guards::kill_switch {

// Inside the caller's open transaction; the filters take `set`'s sublayer
// key (and, for the bridge, its fixed filter keys). A failing split-tunnel
// app permit only warns; any other failure ends the set.
[[nodiscard]] KillSwitch::Result add_filters(KillSwitch& set, platform::wfp::Engine& engine,
                                             std::optional<net::Ipv4> server, std::optional<uint64_t> tunnel_luid,
                                             const std::vector<net::Ipv4>& bypass,
                                             const std::vector<std::filesystem::path>& apps);

}  // namespace corvane_service::guards::kill_switch
