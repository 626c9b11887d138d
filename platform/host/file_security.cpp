/*
 * Judges files by their own inode: lstat does not follow a symbolic link.
 */
#include "platform/file_security.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace platform::file_security {

std::expected<std::uint32_t, int> owner_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
    return st.st_uid;
}

// A link or directory counts as absent. Mode 0755 passes the permission test; 0775 fails on the
// group's write bit.
ProgramFile check_program_file(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ProgramFile::absent;
    if (!is_trusted_owner(st.st_uid) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return ProgramFile::untrusted;
    return ProgramFile::trusted;
}

}  // namespace platform::file_security
