#pragma once
// The application's one VPN manager: its copy of the API manager and the
// cells that record the tunnel it last asked the service for, and how its
// flows read an error.

#include "api_manager/api_manager.hpp"
#include "api_manager/async_rw_lock.hpp"
#include "api_manager/core_error.hpp"
#include "vpn/connect_request.hpp"
#include "vpn/server.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

namespace corvane_core::vpn {

inline constexpr std::string_view kManagerLogTarget = "corvane_core::vpn::manager";

// A cell behind an asynchronous mutex: the lock is only ever taken for
// writing, so one holder at a time, waiters in arrival order. Copies share
// the cell.
template <typename T>
using SharedCell = std::shared_ptr<AsyncRwLock<T>>;

struct VpnManager {
    ApiManager api;
    // Set together by a connect, cleared together by the flows that forget
    // the tunnel.
    SharedCell<std::optional<Server>> current_server;
    SharedCell<std::optional<VpnProtocol>> current_protocol;
    SharedCell<std::optional<uint16_t>> current_server_port;
    // Held while the sign-in tokens are refreshed: one refresh at a time.
    SharedCell<std::monostate> refresh_lock;

    [[nodiscard]] static VpnManager new_state(ApiManager api);
};

// The answer body of a gone server: ServerGone with the id in
// "replaced_by" when that is a number or a text of ASCII letters, digits,
// "-" and "_"; ServerGone without one otherwise.
[[nodiscard]] CoreError replacement_from_error_body(std::string_view body);

// Whether the back end could not be reached, so that a cache may stand in:
// every service error, and a network error that does not name a decoding
// fault.
[[nodiscard]] bool is_backend_unreachable(const CoreError& error);

}  // namespace corvane_core::vpn
