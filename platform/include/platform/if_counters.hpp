#pragma once
// Interface octet counters by alias (IP Helper's GetIfEntry2): here the
// kernel's statistics of the interface of that name, in the caller's
// network namespace. An interface that exists is enough; up or down does
// not matter.

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::if_counters {

struct Counters {
    uint64_t in_octets = 0;
    uint64_t out_octets = 0;
};

[[nodiscard]] std::optional<Counters> query(std::string_view alias);

}  // namespace platform::if_counters
