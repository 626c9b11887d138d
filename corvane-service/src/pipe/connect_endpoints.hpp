#pragma once
// The VPN server's address and port as each engine's configuration names
// them, worked out before a connect so the kill switch can let the server
// through. Each half is found or not on its own; not finding one is no
// error. Host names are resolved on the calling thread.

#include "common/net.hpp"
#include "common_names.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane_service::pipe {

struct ServerEndpoint {
    std::optional<net::Ipv4> address;
    std::optional<uint16_t> port;
    bool operator==(const ServerEndpoint&) const = default;
};

[[nodiscard]] ServerEndpoint wireguard_endpoint(std::string_view config);
[[nodiscard]] ServerEndpoint openvpn_endpoint(std::string_view config);
[[nodiscard]] ServerEndpoint xray_endpoint(std::string_view xray_config_json);

}  // namespace corvane_service::pipe
