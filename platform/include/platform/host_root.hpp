#pragma once
// The one setting of the host layer: where its machine state lives (the
// pipe sockets, the service manager's records, the filtering model), so
// tests can run the programs against a temporary machine.

#include <filesystem>

namespace platform {

inline constexpr const char* kHostRootVariable = "CORVANE_HOST_ROOT";
inline constexpr const char* kDefaultHostRoot = "/var/lib/corvane-host";

// $CORVANE_HOST_ROOT when set and not empty, else /var/lib/corvane-host.
// Read afresh on every call.
[[nodiscard]] std::filesystem::path host_root();

}  // namespace platform
