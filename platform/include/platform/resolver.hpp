#pragma once
// The system's name resolver (getaddrinfo; GetAddrInfoW on Windows). It
// blocks: callers on an asynchronous runtime run it on their blocking pool.

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace platform::resolver {

// Address bytes in network order.
using Ipv4 = std::array<std::uint8_t, 4>;
using Ipv6 = std::array<std::uint8_t, 16>;
using Address = std::variant<Ipv4, Ipv6>;

// The addresses of `host` for a stream connection to `port`, in the
// resolver's order with repeats kept; empty when the name does not resolve
// (or holds a NUL byte, which no system name can).
[[nodiscard]] std::vector<Address> resolve(const std::string& host, std::uint16_t port);

}  // namespace platform::resolver
