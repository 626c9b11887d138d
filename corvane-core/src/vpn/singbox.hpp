#pragma once
// The sing-box document of an Xray-carried tunnel: the TUN interface that
// captures the system's traffic and hands it to the local SOCKS hop, with
// its DNS, route and split-tunnel rules, and the route that keeps the
// tunnel's own server outside the TUN interface.

#include "vpn/split_tunnel.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace corvane_core::vpn {

inline constexpr std::string_view kTunInterfaceName = "corvane-tun";

// Objects keep their keys in ascending byte order. Split-tunnel settings
// that are not active give no split-tunnel rule.
[[nodiscard]] nlohmann::json build_singbox_tun_config(const std::optional<SplitTunnelConfig>& split_tunnel);

// When the Xray document's server address is a bare IPv4 or IPv6 address,
// a direct rule for it goes right after the DNS rule. Nothing else changes.
void pin_server_route(const nlohmann::json& xray, nlohmann::json& singbox);

}  // namespace corvane_core::vpn
