#pragma once
// The pipe protocol between the application and the service: one
// ServiceRequest per request frame, one ServiceResponse per answer frame.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json/reader.hpp"

namespace corvane_common::ipc {

inline constexpr uint32_t MAX_MESSAGE_SIZE = 1'048'576;  // payload bytes per frame, both directions
inline constexpr uint32_t PROTOCOL_VERSION = 1;

enum class ConnectionState : uint8_t { disconnected = 0, connecting = 1, connected = 2, disconnecting = 3, error = 4 };
enum class TunnelProtocol : uint8_t { wireguard = 0, openvpn = 1, xray = 2 };

[[nodiscard]] std::string_view wire_text(ConnectionState state);
[[nodiscard]] std::string_view wire_text(TunnelProtocol protocol);

struct VpnServiceStatus {
    ConnectionState state = ConnectionState::disconnected;
    std::optional<TunnelProtocol> protocol;
    std::optional<std::string> connected_since;  // RFC 3339, "+00:00"
    std::optional<std::string> error_message;
    std::optional<uint64_t> bytes_in;
    std::optional<uint64_t> bytes_out;
    bool kill_switch_active = false;

    // The application's reading of "status": null gives none, an object or
    // the positional array of the seven members a status.
    [[nodiscard]] static json::Result<std::optional<VpnServiceStatus>> deserialize(json::Reader& reader);
    bool operator==(const VpnServiceStatus&) const = default;
};

struct ServiceResponse {
    bool success = false;
    std::optional<VpnServiceStatus> status;
    std::optional<std::string> error;

    [[nodiscard]] static ServiceResponse ok() { return {true, std::nullopt, std::nullopt}; }
    [[nodiscard]] static ServiceResponse with_status(VpnServiceStatus s) { return {true, std::move(s), std::nullopt}; }
    [[nodiscard]] static ServiceResponse failure(std::string text) { return {false, std::nullopt, std::move(text)}; }

    // The whole answer frame: u32 little-endian length, then compact JSON.
    [[nodiscard]] std::vector<uint8_t> encode_frame() const;
    bool operator==(const ServiceResponse&) const = default;
};

// Command variants, in declaration order (the application's per-command
// answer limits follow this order).
namespace command {
struct ConnectWireGuard {
    std::string config;
    bool operator==(const ConnectWireGuard&) const = default;
};
struct ConnectOpenVpn {
    std::string config;
    bool operator==(const ConnectOpenVpn&) const = default;
};
struct ConnectXray {
    std::string config_json;
    std::string xray_config_json;
    bool operator==(const ConnectXray&) const = default;
};
struct Disconnect {
    bool operator==(const Disconnect&) const = default;
};
struct GetStatus {
    bool operator==(const GetStatus&) const = default;
};
struct AddBypassRoute {
    std::string ip;
    std::string gateway;
    bool operator==(const AddBypassRoute&) const = default;
};
struct AddBypassRoutes {
    std::vector<std::string> ips;
    std::string gateway;
    bool operator==(const AddBypassRoutes&) const = default;
};
struct RemoveBypassRoute {
    std::string ip;
    bool operator==(const RemoveBypassRoute&) const = default;
};
struct EnableKillSwitch {
    std::string server_ip;
    uint16_t server_port = 0;
    std::string tunnel_interface;
    std::vector<std::string> bypass_ips;
    bool allow_split_tunnel = false;
    bool operator==(const EnableKillSwitch&) const = default;
};
struct DisableKillSwitch {
    bool operator==(const DisableKillSwitch&) const = default;
};
struct Ping {
    bool operator==(const Ping&) const = default;
};
}  // namespace command

using CommandVariant =
    std::variant<command::ConnectWireGuard, command::ConnectOpenVpn, command::ConnectXray, command::Disconnect,
                 command::GetStatus, command::AddBypassRoute, command::AddBypassRoutes, command::RemoveBypassRoute,
                 command::EnableKillSwitch, command::DisableKillSwitch, command::Ping>;

// A std::variant (visit, get, get_if and holds_alternative work on it as
// is; variant_size and variant_alternative take CommandVariant) with the
// decoding steps attached.
struct ServiceCommand : CommandVariant {
    using CommandVariant::CommandVariant;
    ServiceCommand() = default;

    // The value of "command": an object tagged by "type" or the positional
    // array [name, fields...].
    [[nodiscard]] static json::Result<ServiceCommand> deserialize(json::Reader& reader);
    // Index of the variant named `name` (exact, case-sensitive), or the
    // unknown-variant message listing all eleven names.
    [[nodiscard]] static std::expected<std::size_t, std::string> variant_from_name(std::string_view name);
};

// The variant name as it stands in "type".
[[nodiscard]] std::string_view variant_name(const ServiceCommand& command);

struct ServiceRequest {
    uint32_t version = PROTOCOL_VERSION;
    std::string token;
    ServiceCommand command;

    // Strict decode of one request payload; the error is the full text,
    // "{message} at line {L} column {C}". Version and token are not checked.
    [[nodiscard]] static std::expected<ServiceRequest, std::string> deserialize(std::string_view payload);
    // The same on a caller's reader, which is left just after the request.
    [[nodiscard]] static json::Result<ServiceRequest> deserialize(json::Reader& reader);
    // The application's form: compact, "version", "token", "command"; in the
    // command "type" first, then the fields in declaration order.
    [[nodiscard]] std::string to_json() const;
    [[nodiscard]] std::vector<uint8_t> encode_frame() const;
    bool operator==(const ServiceRequest&) const = default;
};

// Frame length prefix helpers, shared by both ends.
[[nodiscard]] std::vector<uint8_t> frame(std::string_view payload);
[[nodiscard]] uint32_t read_length(const uint8_t bytes[4]);
// The announced payload length, or "Message too large: {} bytes (max {})"
// when it is above MAX_MESSAGE_SIZE; for the receiving end of either side.
[[nodiscard]] std::expected<uint32_t, std::string> read_checked_length(const uint8_t bytes[4]);

// The application's reading of an answer payload (the frame limit is checked
// before the payload is read). Error texts are the reader's own.
[[nodiscard]] std::expected<ServiceResponse, std::string> parse_response(std::string_view payload);

}  // namespace corvane_common::ipc
