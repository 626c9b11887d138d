#pragma once
// One state query on OpenVPN's management interface: is the tunnel up.

#include "common_names.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace corvane_service::engines::openvpn_management {

inline constexpr const char* kAddress = "127.0.0.1";
inline constexpr uint16_t kPort = 7505;

struct StateAnswer {
    bool up = false;
    // OpenVPN answered the query after the login: it has read its
    // password file.
    bool replied = false;
};

// Never fails: a refused or slow interface is simply not up. Nothing is sent
// unless the listener on the port belongs to `openvpn_pid`, so another
// process squatting the port never sees the password.
[[nodiscard]] asio::awaitable<StateAnswer> query_state(std::string password, std::int32_t openvpn_pid);

}  // namespace corvane_service::engines::openvpn_management
