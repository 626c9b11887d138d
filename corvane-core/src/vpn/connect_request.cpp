/*
 * Turns parsed JSON into a ConnectRequest and maps protocols to and from their names. Both
 * deserialize functions hand a read function to decode_value, which supplies the reader and
 * returns either the value or an error text. The request is read through a table of fields whose
 * handlers write straight into one local object, and the protocol field reuses VpnProtocol::read.
 * Errors pass upward unchanged at each level.
 */
#include "vpn/connect_request.hpp"

#include "common/json/decode.hpp"
#include "common/json/value.hpp"

#include <array>

namespace corvane_core::vpn {
namespace json = corvane_common::json;
namespace {

// Both tables are indexed by VpnProtocol::Value, so their order must match the enum: value 1 is
// wireguard, "wireguard" here and "wg" below. A new protocol needs an entry at the same place in
// each.
constexpr std::array<std::string_view, 4> kProtocolNames = {"openvpn", "wireguard", "xray", "shadowsocks"};
constexpr std::array<std::string_view, 4> kApiNames = {"ovpn", "wg", "xray", "shadowsocks"};
constexpr std::string_view kRequestRecord = "struct ConnectRequest";

}  // namespace

// at() checks the index, so a value beyond the table throws instead of reading past its end.
std::string_view VpnProtocol::wire_text() const { return kProtocolNames.at(value_); }
std::string_view VpnProtocol::api_name() const { return kApiNames.at(value_); }

json::Result<VpnProtocol> VpnProtocol::read(json::Reader& r) {
    auto index = json::read_unit_enum_value(r, kProtocolNames);
    if (!index) return std::unexpected(index.error());
    // The index is the position in kProtocolNames and becomes the enum value directly: "xray" is
    // at 2, which is Value::xray.
    return VpnProtocol(static_cast<Value>(*index));
}

std::expected<VpnProtocol, std::string> VpnProtocol::deserialize(const nlohmann::json& value) {
    return json::decode_value(value, VpnProtocol::read);
}

std::expected<ConnectRequest, std::string> ConnectRequest::deserialize(const nlohmann::json& value) {
    return json::decode_value(value, [](json::Reader& r) -> json::Result<ConnectRequest> {
        ConnectRequest request;
        // The order matters, since the array form of a request is read by position. The entries
        // refer to `request`, which outlives the read_struct call that fills it.
        const json::Field fields[] = {
            json::required("server_id", request.server_id),
            json::custom("protocol", json::Presence::required,
                         [&request](json::Reader& r) -> json::Status {
                             auto protocol = VpnProtocol::read(r);
                             if (!protocol) return std::unexpected(protocol.error());
                             request.protocol = *protocol;
                             return {};
                         }),
            json::custom("split_tunnel", json::Presence::defaulted,
                         [&request](json::Reader& r) -> json::Status {
                             auto config = SplitTunnelConfig::read(r);
                             if (!config) return std::unexpected(config.error());
                             request.split_tunnel = std::move(*config);
                             return {};
                         }),
            json::custom("saved_server", json::Presence::defaulted,
                         [&request](json::Reader& r) -> json::Status {
                             // Null is tested before Server::read, which is left to deal with an
                             // actual entry. Null therefore means the same as a missing member: no
                             // saved server.
                             auto null = r.read_null();
                             if (!null) return std::unexpected(null.error());
                             if (*null) {
                                 request.saved_server.reset();
                                 return {};
                             }
                             auto server = Server::read(r);
                             if (!server) return std::unexpected(server.error());
                             request.saved_server = std::move(*server);
                             return {};
                         }),
        };
        if (auto done = json::read_struct(r, kRequestRecord, fields); !done) return std::unexpected(done.error());
        return request;
    });
}

}  // namespace corvane_core::vpn
