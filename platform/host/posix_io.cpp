#include "posix_io.hpp"

#include <unistd.h>

#include <cstddef>

namespace platform::host {

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = retry_on_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
        if (n < 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace platform::host
