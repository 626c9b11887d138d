#pragma once
// Rewriting of the back end's WireGuard configuration before it goes to the
// service, and the server ports read from the WireGuard and OpenVPN texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_core::vpn {

inline constexpr int kWireGuardMtu = 1380;
inline constexpr std::string_view kKeepaliveLine = "PersistentKeepalive = 25";
inline constexpr uint16_t kDefaultOpenVpnPort = 443;
inline constexpr uint16_t kDefaultWireGuardPort = 51820;

// An MTU for the interface and a keep-alive for every peer when the text
// has none, a keep-alive of 0 raised to 25, and with `add_ipv6_default` a
// full-tunnel peer's AllowedIPs extended by ::/0. Line ends come out as "\n".
[[nodiscard]] std::string patch_wireguard_config(std::string_view config, bool add_ipv6_default);

// The port of the first "remote" line (its third word).
[[nodiscard]] std::optional<uint16_t> openvpn_remote_port(std::string_view config);

// The port after the last ":" of the first Endpoint value.
[[nodiscard]] std::optional<uint16_t> wireguard_endpoint_port(std::string_view config);

}  // namespace corvane_core::vpn
