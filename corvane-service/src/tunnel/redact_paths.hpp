#pragma once
// Texts that leave the service carry no folder of the machine.

#include "common_names.hpp"
#include <string>
#include <string_view>

namespace corvane_service::tunnel {

// Replaces absolute paths with "<path>".
std::string redact_paths(std::string_view text);

}  // namespace corvane_service::tunnel
