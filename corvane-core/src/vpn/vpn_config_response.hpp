#pragma once
// The back end's configuration of one server for one protocol.

#include <optional>
#include <string>

namespace corvane_core::vpn {

struct VpnConfigResponse {
    std::optional<std::string> conf_file;  // WireGuard configuration text
    std::optional<std::string> ovpn_file;  // OpenVPN configuration text
    std::optional<std::string> vless_url;  // VLESS share link
    std::optional<std::string> ss_url;     // Shadowsocks share link
    std::optional<bool> is_new;            // carried, not used

    bool operator==(const VpnConfigResponse&) const = default;
};

}  // namespace corvane_core::vpn
