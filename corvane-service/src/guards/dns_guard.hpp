#pragma once
// Keeps DNS (ports 53 and 853, UDP and TCP) inside the WireGuard tunnel
// and loopback. Its dynamic session dies with the process.
//
// Allowed while on: anything through the tunnel interface; anything to
// 127/8. Blocked: IPv4 connections to remote port 53 or 853 elsewhere.

#include "common_names.hpp"
#include "guards/guard_session.hpp"
#include "platform/wfp.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvane_service::guards {

class DnsGuard {
public:
    DnsGuard();
    DnsGuard(DnsGuard&&) noexcept = default;
    DnsGuard& operator=(DnsGuard&&) noexcept = default;
    ~DnsGuard() = default;  // drops the session

    [[nodiscard]] bool is_active() const;
    // Replaces a guard that is already on (the old one goes first).
    [[nodiscard]] std::expected<void, std::string> enable(const std::string& interface_alias);
    void drop();

    // One filter of the guard on the IPv4 connect layer.
    [[nodiscard]] static std::expected<void, std::string> add_filter(platform::wfp::Engine& engine,
                                                                     std::string_view display_name,
                                                                     platform::wfp::Action action, uint8_t weight,
                                                                     const platform::wfp::Condition& condition);

private:
    GuardSession session_;
};

}  // namespace corvane_service::guards
