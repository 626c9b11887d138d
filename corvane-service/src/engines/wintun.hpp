#pragma once
// The TUN device the Xray tunnel's sing-box leaves behind.

#include "common_names.hpp"
#include "exec/command_runner.hpp"
#include "platform/tun_devices.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace corvane_service::engines {

// The Xray tunnel's device that the sing-box process `pid` holds: its TUN
// interface of the tunnel's alias. None when that process holds no such
// device, whatever interface of that name may exist besides.
[[nodiscard]] std::optional<platform::tun_devices::Guid> held_tun(std::int32_t pid);

// Removes the TUN device `ours` (as `held_tun` found it) when the tunnel's
// alias still names that very device; true when at least one removal was
// run. None, or an alias that now names another device, runs nothing.
[[nodiscard]] bool remove_wintun_device(const exec::CommandRunner& runner,
                                        const std::optional<platform::tun_devices::Guid>& ours);
[[nodiscard]] std::optional<std::string> reg_query_value(const exec::CommandRunner& runner, const std::string& key,
                                                         const std::string& value_name);

}  // namespace corvane_service::engines
