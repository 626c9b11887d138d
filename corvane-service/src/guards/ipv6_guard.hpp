#pragma once
// Blocks all IPv6 but loopback while a tunnel is up, so nothing leaks
// around an IPv4-only tunnel. Its dynamic session dies with the process.
//
// Allowed while on: IPv6 to and from ::1. Blocked: every other IPv6
// connection, in and out.

#include "common_names.hpp"
#include "guards/guard_session.hpp"
#include "platform/wfp.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace corvane_service::guards {

class Ipv6Guard {
public:
    Ipv6Guard();
    Ipv6Guard(Ipv6Guard&&) noexcept = default;
    Ipv6Guard& operator=(Ipv6Guard&&) noexcept = default;
    ~Ipv6Guard() = default;  // drops the session

    [[nodiscard]] bool is_active() const;
    // Does nothing when already enabled.
    [[nodiscard]] std::expected<void, std::string> enable();
    void drop();

    // One unconditional block filter in the guard's sublayer.
    [[nodiscard]] static std::expected<void, std::string> add_block(platform::wfp::Engine& engine,
                                                                    std::string_view display_name,
                                                                    const platform::wfp::Guid& layer);

private:
    GuardSession session_;
};

}  // namespace corvane_service::guards
