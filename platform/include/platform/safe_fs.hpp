#pragma once
// File-system steps that root takes inside folders other users may write
// (the data folder's `control` folder above all). Every step works on an
// open folder descriptor and a single name, never follows a link and never
// descends into one, so swapping an entry for a link cannot make root
// delete, chown or chmod anything outside the folder it meant.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform::safe_fs {

struct Error {
    int code = 0;      // errno
    std::string text;  // "No such file or directory (os error 2)"
};
[[nodiscard]] Error error_from_errno(int code);

enum class Kind { file, directory, link, other };

struct EntryInfo {
    Kind kind = Kind::other;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint32_t mode = 0;  // permission bits only
    std::uint64_t links = 0;
    std::chrono::system_clock::time_point modified;
};

// An open folder. Closes its descriptor when dropped.
class Dir {
public:
    Dir() = default;
    Dir(Dir&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Dir& operator=(Dir&& other) noexcept;
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    ~Dir();

    // The folder at `path`; fails (ELOOP/ENOTDIR) when its last component
    // is a link or not a folder.
    [[nodiscard]] static std::expected<Dir, Error> open(const std::filesystem::path& path);
    // The sub-folder `name`, refused when it is a link.
    [[nodiscard]] std::expected<Dir, Error> open_subdir(std::string_view name) const;

    [[nodiscard]] int fd() const { return fd_; }

    [[nodiscard]] std::expected<EntryInfo, Error> stat(
        std::string_view name) const;  // the entry itself, links not followed
    [[nodiscard]] std::expected<EntryInfo, Error> stat_self() const;
    // Entry names, "." and ".." left out, in no particular order.
    [[nodiscard]] std::expected<std::vector<std::string>, Error> list() const;

    [[nodiscard]] std::expected<void, Error> unlink_file(std::string_view name) const;  // a file or a link
    [[nodiscard]] std::expected<void, Error> remove_empty_dir(std::string_view name) const;
    // Removes the entry and, for a folder, everything below it; links are
    // removed, never followed. ENOENT means the entry itself was not there:
    // an entry below that goes meanwhile is no failure. Past `entry_limit`
    // entries it stops with E2BIG, leaving the rest in place (whatever else
    // failed on the way).
    [[nodiscard]] std::expected<void, Error> remove_tree(std::string_view name, size_t entry_limit = SIZE_MAX) const;
    // remove_tree with the rights of the entry's owner alone: for the
    // removal this thread's file-system user and group are the owner's
    // (the user's own group), with no supplementary group, so nothing goes
    // that the owner could not delete themselves. EPERM, with nothing
    // removed, for a folder that others may write (any of them may have put
    // it here) and when this thread cannot take on those rights.
    [[nodiscard]] std::expected<void, Error> remove_tree_as_owner(std::string_view name,
                                                                  size_t entry_limit = SIZE_MAX) const;
    // Moves the entry `from` of this folder to `to` in the open folder
    // `target`, which no swap of a name on the way can redirect, never over
    // an entry already there (EEXIST).
    [[nodiscard]] std::expected<void, Error> move_into(std::string_view from, const Dir& target,
                                                       std::string_view to) const;

    // Owner of the entry itself (a link's own owner for a link). Both
    // refuse an entry other than a folder that has more than one hard link
    // (EMLINK): it may be another user's file linked in here, and changing
    // it would change that file.
    [[nodiscard]] std::expected<void, Error> chown(std::string_view name, std::uint32_t uid, std::uint32_t gid) const;
    [[nodiscard]] std::expected<void, Error> chown_self(std::uint32_t uid, std::uint32_t gid) const;
    // Refused for links (EOPNOTSUPP).
    [[nodiscard]] std::expected<void, Error> chmod(std::string_view name, std::uint32_t mode) const;
    [[nodiscard]] std::expected<void, Error> chmod_self(std::uint32_t mode) const;

private:
    explicit Dir(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The entry at `path` itself (lstat).
[[nodiscard]] std::expected<EntryInfo, Error> stat_entry(const std::filesystem::path& path);

// Creates the one folder `path` (not its parents) with `mode` from the
// start, so it is never open to others even for a moment. An entry already
// there is left as it is (EEXIST).
[[nodiscard]] std::expected<void, Error> create_folder(const std::filesystem::path& path, std::uint32_t mode);

// Moves the entry itself (a link is moved, not its target) to `to`, never
// over an entry already there (EEXIST).
[[nodiscard]] std::expected<void, Error> move_no_replace(const std::filesystem::path& from,
                                                         const std::filesystem::path& to);

// The whole content of the file at `path`.
[[nodiscard]] std::expected<std::string, Error> read_file(const std::filesystem::path& path);

// Makes the file at `path` (with `mode`, less the umask), or replaces the
// content of the one there, with `bytes`, for a folder other users may
// write. An entry already there is cut and written only when it is a plain
// file of this process's user with no other name: a link at the name is
// never followed (ELOOP), a FIFO or device is neither written nor waited
// for (EINVAL, ENXIO), a file with a second name (EMLINK) or of another
// owner (EPERM) is left whole. Opening does not block.
[[nodiscard]] std::expected<void, Error> write_plain_file(const std::filesystem::path& path, std::string_view bytes,
                                                          std::uint32_t mode);

}  // namespace platform::safe_fs
