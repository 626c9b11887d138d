/*
 * Turns an interface name into a LUID computed from its kernel index.
 */
#include "platform/ip_helper.hpp"

#include <net/if.h>

#include <string>

namespace platform::ip_helper {

// Index 3 gives 0x3000000. Only the low 24 bits count, so indexes differing above them share a
// LUID.
uint64_t luid_from_index(unsigned index) { return uint64_t(index & 0xFFFFFF) << 24; }

std::expected<uint64_t, uint32_t> convert_interface_alias_to_luid(std::string_view alias) {
    if (alias.empty() || alias.size() >= IF_NAMESIZE || alias.find('\0') != std::string_view::npos)
        return std::unexpected(kAliasNotFound);
    unsigned index = ::if_nametoindex(std::string(alias).c_str());
    if (index == 0) return std::unexpected(kAliasNotFound);
    return luid_from_index(index);
}

}  // namespace platform::ip_helper
