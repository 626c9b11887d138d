#pragma once
// Single values out of the Xray core's configuration document. Neither
// reader checks the document: a value that cannot be found is none, and
// the caller decides what that means.

#include "common_names.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_service::engines {

namespace xray_config {
// The `port` of the first inbound when it is a non-negative integer, taken
// as its low 16 bits.
[[nodiscard]] std::optional<uint16_t> socks_port(const nlohmann::json& xray);
// The first server's address as dotted-decimal text; a host name is
// resolved (blocking) with the entry's port, else 443.
[[nodiscard]] std::optional<std::string> server_endpoint(std::string_view xray_text);
// The first server entry of the first outbound: the first of a non-empty
// `vnext`, else the first of a non-empty `servers`; none otherwise.
[[nodiscard]] const nlohmann::json* first_server(const nlohmann::json& xray);
}  // namespace xray_config

}  // namespace corvane_service::engines
