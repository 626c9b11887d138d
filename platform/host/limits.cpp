#include "platform/limits.hpp"

#include <sys/resource.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace platform::limits {

std::expected<uint64_t, std::string> raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return std::unexpected(fmt::format("{} (os error {})", std::strerror(errno), errno));
    if (limit.rlim_cur == limit.rlim_max) return static_cast<uint64_t>(limit.rlim_cur);
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return std::unexpected(fmt::format("{} (os error {})", std::strerror(errno), errno));
    return static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace platform::limits
