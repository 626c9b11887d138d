#pragma once
// The connect request of the front end (the argument `request` of the
// connect command) and the protocol the user chose.

#include "common/json/reader.hpp"
#include "vpn/server.hpp"
#include "vpn/split_tunnel.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_core::vpn {

class VpnProtocol {
public:
    // Declared order: the connect flow's per-protocol tables follow it.
    enum Value : uint8_t { openvpn, wireguard, xray, shadowsocks };

    constexpr VpnProtocol(Value value = openvpn) : value_(value) {}
    constexpr operator Value() const { return value_; }

    [[nodiscard]] std::string_view wire_text() const;
    // The short name of the configuration request path and of the
    // configuration cache's file names: "ovpn", "wg", "xray", "shadowsocks".
    [[nodiscard]] std::string_view api_name() const;

    // The wire text, or an object whose one member is named by it and holds
    // null; errors as the reader of parsed values words them.
    [[nodiscard]] static corvane_common::json::Result<VpnProtocol> read(corvane_common::json::Reader& reader);
    [[nodiscard]] static std::expected<VpnProtocol, std::string> deserialize(const nlohmann::json& value);

private:
    Value value_;
};

struct ConnectRequest {
    std::string server_id;
    VpnProtocol protocol;
    std::optional<SplitTunnelConfig> split_tunnel;
    std::optional<Server> saved_server;  // the front end's copy of the chosen entry

    bool operator==(const ConnectRequest&) const = default;

    // An object (unknown members ignored) or an array of the four members
    // in order, the last two optional; the error text has no position.
    [[nodiscard]] static std::expected<ConnectRequest, std::string> deserialize(const nlohmann::json& value);
};

}  // namespace corvane_core::vpn
