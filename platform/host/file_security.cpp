#include "platform/file_security.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace platform::file_security {

std::expected<uid_t, int> owner_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
    return st.st_uid;
}

}  // namespace platform::file_security
