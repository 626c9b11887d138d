#include "posix_io.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstddef>

namespace platform::host {

int poll_until(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    return retry_on_eintr([&] {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        pollfd p{fd, events, 0};
        return ::poll(&p, 1, static_cast<int>(left.count()));
    });
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = retry_on_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
        if (n < 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace platform::host
