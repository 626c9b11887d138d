#pragma once
// OpenVPN's management interface: one state query (is the tunnel up), and
// its log, which alone shows what the server pushed.

#include "common_names.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_service::engines::openvpn_management {

inline constexpr const char* kAddress = "127.0.0.1";
inline constexpr uint16_t kPort = 7505;

struct StateAnswer {
    bool up = false;
    // OpenVPN answered the query after the login: it has read its
    // password file.
    bool replied = false;
    // The server's address as OpenVPN reached it, from the state line of a
    // tunnel that is up; empty otherwise.
    std::string remote;
};

// Never fails: a refused or slow interface is simply not up. Nothing is sent
// unless the listener on the port belongs to `openvpn_pid`, so another
// process squatting the port never sees the password.
[[nodiscard]] asio::awaitable<StateAnswer> query_state(std::string password, std::int32_t openvpn_pid);

// The reply to `state`, up to its "END" line.
[[nodiscard]] StateAnswer parse_state(std::string_view reply);

// The reply to `log all`: the log lines OpenVPN keeps, up to its "END".
// None when the interface does not answer, or the reply does not end within
// its bounds. The same checks as the state query guard the password.
[[nodiscard]] asio::awaitable<std::optional<std::string>> read_log(std::string password, std::int32_t openvpn_pid);

}  // namespace corvane_service::engines::openvpn_management
