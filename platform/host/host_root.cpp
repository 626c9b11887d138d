/*
 * Reads the host root from the environment; an empty value counts as unset.
 */
#include "platform/host_root.hpp"

#include <cstdlib>

namespace platform {

std::filesystem::path host_root() {
    const char* value = std::getenv(kHostRootVariable);
    if (value == nullptr || *value == '\0') return kDefaultHostRoot;
    return value;
}

}  // namespace platform
