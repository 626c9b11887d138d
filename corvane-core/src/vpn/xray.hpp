#pragma once
// The Xray document of an Xray-carried tunnel: a SOCKS inbound on the
// loopback address for sing-box, and one outbound to the server read from
// the share link.

#include "api_manager/core_error.hpp"
#include "vpn/server.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string_view>

namespace corvane_core::vpn {

// Objects keep their keys in ascending byte order. A link that does not
// read fails with the reader's CoreError::Vpn.
[[nodiscard]] std::expected<nlohmann::json, CoreError> build_xray_vless_config(std::string_view url,
                                                                               const Server& server);
[[nodiscard]] std::expected<nlohmann::json, CoreError> build_xray_shadowsocks_config(std::string_view url,
                                                                                     const Server& server);

}  // namespace corvane_core::vpn
