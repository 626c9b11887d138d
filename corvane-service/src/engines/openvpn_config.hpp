#pragma once
// The allow-list an OpenVPN configuration must pass before OpenVPN, running
// as root, reads it. The text is only read: what is stored is what came.

#include "common_names.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace corvane_service::engines::openvpn_config {

inline constexpr std::size_t kLongestLine = 250;

// Success, or the first refusal's text.
[[nodiscard]] std::expected<void, std::string> check(std::string_view text);

}  // namespace corvane_service::engines::openvpn_config
