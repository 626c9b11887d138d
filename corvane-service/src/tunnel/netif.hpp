#pragma once
// Octet counters of a network interface, found by its alias.

#include <cstdint>
#include <optional>
#include <string_view>
#include "common_names.hpp"

namespace corvane_service::tunnel {

struct InterfaceCounters {
    uint64_t in_octets = 0;
    uint64_t out_octets = 0;
};

namespace netif {
// None when no interface has that alias.
[[nodiscard]] std::optional<InterfaceCounters> query_interface(std::string_view alias);
}  // namespace netif

}  // namespace corvane_service::tunnel
