#pragma once
// The local SOCKS hop between the two engines of an Xray-carried tunnel:
// a loopback port that was free a moment ago and fresh credentials, made for
// one connect and written into both engine documents.

#include "api_manager/core_error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace corvane_core::vpn {

inline constexpr uint16_t kDefaultSocksPort = 10808;
inline constexpr int kSocksPortAttempts = 8;
inline constexpr int kSocksListenBacklog = 128;

struct LocalSocksBinding {
    std::string username;  // 32 lowercase hex digits
    std::string password;  // 32 lowercase hex digits
    uint16_t port = kDefaultSocksPort;
};

// One attempt: a port the system gives a TCP listener on 127.0.0.1 that a
// UDP socket can bind too; none when a step fails. Nothing stays open.
[[nodiscard]] std::optional<uint16_t> probe_loopback_port();

// Up to eight probes, else port 10808; then two new random credentials.
// Fails only when the system random generator does.
[[nodiscard]] std::expected<LocalSocksBinding, CoreError> pick_local_socks_binding(
    const std::function<std::optional<uint16_t>()>& probe = probe_loopback_port);

// Xray: every SOCKS inbound takes the port and password authentication;
// sing-box: every SOCKS outbound the port and the credentials. Documents
// without those arrays are left as they are.
void apply_local_socks(nlohmann::json& xray, nlohmann::json& singbox, const LocalSocksBinding& binding);

}  // namespace corvane_core::vpn
