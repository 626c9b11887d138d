#include "platform/random.hpp"

#include "posix_io.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace platform::random {

std::expected<void, std::string> fill(std::span<std::byte> out) {
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = host::retry_on_eintr([&] { return ::getrandom(out.data() + done, out.size() - done, 0); });
        if (n < 0) {
            // The status as a signed decimal, as the failure's log line names it.
            int code = errno;
            return std::unexpected(fmt::format("{} (os error {})", std::strerror(code), code));
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

}  // namespace platform::random
