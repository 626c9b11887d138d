#pragma once
// The WireGuard configuration the application sends, checked and rewritten
// before the tunnel service sees it: no hook, routing-table or socket-mark
// directive may reach a program that runs as root, nor a listen port that
// only root may bind, and a default route is split into its halves so it
// wins over the physical one without replacing it.

#include "common_names.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace corvane_service::engines {

namespace wireguard_config {
// The rewritten text (LF line ends, a final LF), or the refusal text.
[[nodiscard]] std::expected<std::string, std::string> sanitize(std::string_view config);
}  // namespace wireguard_config

}  // namespace corvane_service::engines
