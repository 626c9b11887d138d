/*
 * Looks up an interface's octet counters by alias through the platform layer and repackages them;
 * a failed query becomes none.
 */
#include "tunnel/netif.hpp"

#include "common_names.hpp"

#include "platform/if_counters.hpp"

namespace corvane_service::tunnel {

std::optional<InterfaceCounters> netif::query_interface(std::string_view alias) {
    auto counters = platform::if_counters::query(alias);
    if (!counters) return std::nullopt;
    return InterfaceCounters{counters->in_octets, counters->out_octets};
}

}  // namespace corvane_service::tunnel
