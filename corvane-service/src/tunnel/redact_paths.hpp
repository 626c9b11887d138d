#pragma once
// Texts that leave the service carry no folder of the machine.

#include <string>
#include <string_view>
#include "common_names.hpp"

namespace corvane_service::tunnel {

// Replaces absolute paths with "<path>".
[[nodiscard]] std::string redact_paths(std::string_view text);

}  // namespace corvane_service::tunnel
