#pragma once
// The rule set the Xray core's document must pass before it is written.

#include "common_names.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace corvane_service::engines::xray_config {

// Success, or the first failure's text.
[[nodiscard]] std::expected<void, std::string> validate(std::string_view text);

}  // namespace corvane_service::engines::xray_config
