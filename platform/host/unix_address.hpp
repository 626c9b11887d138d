#pragma once
// The address of a Unix socket file. Private to the host implementation.

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>

namespace platform::host {

// False when the path does not fit the address (the caller reports
// ENAMETOOLONG).
[[nodiscard]] inline bool fill_address(const std::filesystem::path& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    return true;
}

}  // namespace platform::host
