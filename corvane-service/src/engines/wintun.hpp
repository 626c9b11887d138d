#pragma once
// The TUN device the Xray tunnel's sing-box leaves behind.

#include "common_names.hpp"
#include "exec/command_runner.hpp"

#include <optional>
#include <string>

namespace corvane_service::engines {

// Removes the TUN device the Xray tunnel leaves behind for its alias;
// true when at least one removal was run.
[[nodiscard]] bool remove_wintun_device(const exec::CommandRunner& runner);
[[nodiscard]] std::optional<std::string> reg_query_value(const exec::CommandRunner& runner, const std::string& key,
                                                         const std::string& value_name);

}  // namespace corvane_service::engines
