/*
 * Walks /proc and keeps the entries whose whole name is a number, up to the caller's limit; a
 * listed process may have ended by the time its id is used.
 */
#include "platform/process_list.hpp"

#include <dirent.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string_view>

namespace platform::process {

std::expected<std::vector<std::int32_t>, std::string> list_process_ids(std::size_t max_ids) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
    if (!dir) return std::unexpected(fmt::format("{} (os error {})", std::strerror(errno), errno));
    std::vector<std::int32_t> ids;
    while (ids.size() < max_ids) {
        // A null from readdir means either the end or a failure, and only errno tells them apart,
        // so it is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) return std::unexpected(fmt::format("{} (os error {})", std::strerror(errno), errno));
            break;
        }
        const std::string_view name = entry->d_name;
        std::int32_t id = 0;
        const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
        // "self" yields no number and "12a" stops short of its end, so both are skipped.
        if (ec != std::errc{} || end != name.data() + name.size() || id < 0) continue;
        ids.push_back(id);
    }
    return ids;
}

}  // namespace platform::process
