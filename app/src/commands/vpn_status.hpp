#pragma once
// The status record the front end polls.

#include "common/ipc/messages.hpp"
#include "vpn/connect_request.hpp"
#include "vpn/server.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace corvane_lib::commands {

struct VpnStatus {
    corvane_common::ipc::ConnectionState state = corvane_common::ipc::ConnectionState::disconnected;
    std::optional<corvane_core::vpn::Server> server;
    std::optional<corvane_core::vpn::VpnProtocol> protocol;
    std::optional<std::string> connected_since;
    std::optional<uint64_t> bytes_sent;
    std::optional<uint64_t> bytes_received;
    std::optional<std::string> ip_address;
    std::optional<uint16_t> server_port;
    bool kill_switch_active = false;
    std::optional<std::string> error_message;
};

// The service's part of the record; the default record without a status.
// An error message only counts in the error state.
[[nodiscard]] VpnStatus status_from_service(const corvane_common::ipc::ServiceResponse& answer);

// Compact, every key present.
[[nodiscard]] std::string to_json(const VpnStatus& status);

}  // namespace corvane_lib::commands
