#include "platform/safe_fs.hpp"

#include "posix_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace platform::safe_fs {
namespace {

// A tree deeper than this is not removed: each level holds a descriptor,
// and a user-made tree must not exhaust them.
constexpr int kMaxRemoveDepth = 128;
// The service consumes cancel files: the entry can go between the making
// that found it and the open that takes it, and is made anew then.
constexpr int kWriteOpenRounds = 4;
// An account's entry fits in this; a larger one is looked up up to the most.
constexpr size_t kAccountBufferBytes = 16 * 1024;
constexpr size_t kMaxAccountBufferBytes = 1024 * 1024;
// No account has it: the group of a user without an account.
constexpr gid_t kNoOnesGroup = static_cast<gid_t>(-2);

std::string name_string(std::string_view name) { return std::string(name); }

std::unexpected<Error> fail() { return std::unexpected(error_from_errno(errno)); }

[[nodiscard]] EntryInfo info_from(const struct stat& st) {
    EntryInfo info;
    if (S_ISLNK(st.st_mode)) {
        info.kind = Kind::link;
    } else if (S_ISDIR(st.st_mode)) {
        info.kind = Kind::directory;
    } else if (S_ISREG(st.st_mode)) {
        info.kind = Kind::file;
    } else {
        info.kind = Kind::other;
    }
    info.uid = st.st_uid;
    info.gid = st.st_gid;
    info.mode = st.st_mode & 07777;
    info.links = st.st_nlink;
    info.modified =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return info;
}

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Closes a descriptor when the step that opened it ends, whichever way.
struct ScopedFd {
    int fd;
    ~ScopedFd() {
        if (fd >= 0) ::close(fd);
    }
};

// The names in the open folder `fd` (which stays open), "." and ".." left out.
[[nodiscard]] std::expected<std::vector<std::string>, Error> names_in(int fd, size_t most = SIZE_MAX) {
    int dup_fd = ::dup(fd);
    if (dup_fd < 0) return fail();
    DIR* stream = ::fdopendir(dup_fd);
    if (stream == nullptr) {
        int saved = errno;
        ::close(dup_fd);
        return std::unexpected(error_from_errno(saved));
    }
    // The duplicate shares the read position: start from the top each time.
    ::rewinddir(stream);
    std::vector<std::string> names;
    while (names.size() < most) {
        dirent* entry = ::readdir(stream);
        if (entry == nullptr) break;
        std::string_view n(entry->d_name);
        if (n == "." || n == "..") continue;
        names.emplace_back(n);
    }
    ::closedir(stream);
    return names;
}

// The step on an entry failed. Below the top, an entry that went meanwhile
// (its owner deleted or moved it) is as removed as the walk would leave it:
// only the top entry's own absence is reported.
[[nodiscard]] std::expected<void, Error> fail_below(int depth) {
    if (depth > 0 && errno == ENOENT) return {};
    return fail();
}

// `budget` counts down the entries this removal may still take on.
[[nodiscard]] std::expected<void, Error> remove_tree_at(int parent_fd, const std::string& name, int depth,
                                                        size_t& budget) {
    if (budget == 0) return std::unexpected(error_from_errno(E2BIG));
    --budget;
    struct stat st {};
    if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_below(depth);
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(parent_fd, name.c_str(), 0) != 0) return fail_below(depth);
        return {};
    }
    if (depth >= kMaxRemoveDepth) return std::unexpected(error_from_errno(ELOOP));
    int fd = ::openat(parent_fd, name.c_str(), kDirFlags);
    if (fd < 0) return fail_below(depth);
    auto names = names_in(fd, budget);
    if (!names) {
        ::close(fd);
        return std::unexpected(names.error());
    }
    std::expected<void, Error> first_error;
    for (const auto& child : *names) {
        auto removed = remove_tree_at(fd, child, depth + 1, budget);
        if (!removed && first_error) first_error = removed;
    }
    ::close(fd);
    if (!first_error) return first_error;
    if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) return fail_below(depth);
    return {};
}

// The user's own group from the account database; for a user without an
// account, a group that no one is in. Never the entry's group: a folder
// made below a set-group-ID folder bears a group its owner need not be in.
[[nodiscard]] gid_t primary_group(uid_t uid) {
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : kAccountBufferBytes);
    passwd account{};
    passwd* found = nullptr;
    while (::getpwuid_r(uid, &account, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < kMaxAccountBufferBytes)
        buffer.resize(buffer.size() * 2);
    return found != nullptr ? account.pw_gid : kNoOnesGroup;
}

// This thread's file-system identity, for as long as it lives, that of one
// user with no supplementary group; the earlier one comes back after.
// Credentials are per thread in the kernel: the raw setgroups call changes
// only this one (the C library's wrapper would change every thread).
class OwnerRights {
public:
    OwnerRights(uid_t uid, gid_t gid) {
        // An invalid id changes nothing and answers the current one.
        uid_ = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
        gid_ = static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
        if (uid == uid_ && gid == gid_) {
            held_ = true;
            return;
        }
        const int count = ::getgroups(0, nullptr);
        if (count < 0) return;
        groups_.resize(static_cast<size_t>(count));
        if (::getgroups(count, groups_.data()) != count) return;
        if (::syscall(SYS_setgroups, 0, nullptr) != 0) return;
        switched_ = true;
        (void)::setfsgid(gid);
        (void)::setfsuid(uid);
        // Each call answers the id before it: asked again, it tells whether
        // the change took.
        held_ = static_cast<gid_t>(::setfsgid(gid)) == gid && static_cast<uid_t>(::setfsuid(uid)) == uid;
    }
    OwnerRights(const OwnerRights&) = delete;
    OwnerRights& operator=(const OwnerRights&) = delete;
    ~OwnerRights() {
        if (!switched_) return;
        // The user id first: going back to root gives back the capability
        // to set the groups.
        (void)::setfsuid(uid_);
        (void)::setfsgid(gid_);
        (void)::syscall(SYS_setgroups, groups_.size(), groups_.data());
    }
    [[nodiscard]] bool held() const { return held_; }

private:
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::vector<gid_t> groups_;
    bool switched_ = false;
    bool held_ = false;
};

}  // namespace

Error error_from_errno(int code) { return Error{code, fmt::format("{} (os error {})", std::strerror(code), code)}; }

Dir& Dir::operator=(Dir&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

Dir::~Dir() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<Dir, Error> Dir::open(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), kDirFlags);
    if (fd < 0) return fail();
    return Dir(fd);
}

std::expected<Dir, Error> Dir::open_subdir(std::string_view name) const {
    int fd = ::openat(fd_, name_string(name).c_str(), kDirFlags);
    if (fd < 0) return fail();
    return Dir(fd);
}

std::expected<EntryInfo, Error> Dir::stat(std::string_view name) const {
    struct stat st {};
    if (::fstatat(fd_, name_string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail();
    return info_from(st);
}

std::expected<EntryInfo, Error> Dir::stat_self() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail();
    return info_from(st);
}

std::expected<std::vector<std::string>, Error> Dir::list() const { return names_in(fd_); }

std::expected<void, Error> Dir::unlink_file(std::string_view name) const {
    if (::unlinkat(fd_, name_string(name).c_str(), 0) != 0) return fail();
    return {};
}

std::expected<void, Error> Dir::remove_empty_dir(std::string_view name) const {
    if (::unlinkat(fd_, name_string(name).c_str(), AT_REMOVEDIR) != 0) return fail();
    return {};
}

std::expected<void, Error> Dir::remove_tree(std::string_view name, size_t entry_limit) const {
    size_t budget = entry_limit;
    auto removed = remove_tree_at(fd_, name_string(name), 0, budget);
    // Cut short by the limit: what is left may yet go, whatever the first
    // failure on the way was.
    if (!removed && budget == 0) return std::unexpected(error_from_errno(E2BIG));
    return removed;
}

std::expected<void, Error> Dir::remove_tree_as_owner(std::string_view name, size_t entry_limit) const {
    struct stat st {};
    if (::fstatat(fd_, name_string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail();
    // Moving a folder elsewhere takes write on the folder itself: one that
    // others may write may have been brought here by any of them, and its
    // owner's rights are not theirs. (An ACL's grants show in the group bits.)
    if (S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::unexpected(error_from_errno(EPERM));
    OwnerRights rights(st.st_uid, primary_group(st.st_uid));
    if (!rights.held()) return std::unexpected(error_from_errno(EPERM));
    return remove_tree(name, entry_limit);
}

std::expected<void, Error> Dir::move_into(std::string_view from, const Dir& target, std::string_view to) const {
    if (::renameat2(fd_, name_string(from).c_str(), target.fd_, name_string(to).c_str(), RENAME_NOREPLACE) != 0)
        return fail();
    return {};
}

namespace {

// The entry itself, pinned by an O_PATH descriptor so that what is checked is
// what is changed, even when the name is swapped meanwhile.
[[nodiscard]] std::expected<int, Error> open_single_link(int dir_fd, const std::string& name, struct stat& st) {
    const int fd = ::openat(dir_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail();
    if (::fstat(fd, &st) != 0) {
        const int code = errno;
        ::close(fd);
        return std::unexpected(error_from_errno(code));
    }
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
        ::close(fd);
        return std::unexpected(error_from_errno(EMLINK));
    }
    return fd;
}

}  // namespace

std::expected<void, Error> Dir::chown(std::string_view name, uid_t uid, gid_t gid) const {
    struct stat st {};
    auto fd = open_single_link(fd_, name_string(name), st);
    if (!fd) return std::unexpected(fd.error());
    ScopedFd entry{*fd};
    if (::fchownat(entry.fd, "", uid, gid, AT_EMPTY_PATH) != 0) return fail();
    return {};
}

std::expected<void, Error> Dir::chown_self(uid_t uid, gid_t gid) const {
    if (::fchown(fd_, uid, gid) != 0) return fail();
    return {};
}

std::expected<void, Error> Dir::chmod(std::string_view name, mode_t mode) const {
    struct stat st {};
    auto fd = open_single_link(fd_, name_string(name), st);
    if (!fd) return std::unexpected(fd.error());
    ScopedFd entry{*fd};
    if (S_ISLNK(st.st_mode)) return std::unexpected(error_from_errno(EOPNOTSUPP));
    // An O_PATH descriptor takes no fchmod; its /proc name reaches the very
    // inode it pins (the C library's own way for AT_SYMLINK_NOFOLLOW).
    const std::string pinned = fmt::format("/proc/self/fd/{}", entry.fd);
    if (::chmod(pinned.c_str(), mode) != 0) return fail();
    return {};
}

std::expected<void, Error> Dir::chmod_self(mode_t mode) const {
    if (::fchmod(fd_, mode) != 0) return fail();
    return {};
}

std::expected<EntryInfo, Error> stat_entry(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail();
    return info_from(st);
}

std::expected<void, Error> create_folder(const std::filesystem::path& path, std::uint32_t mode) {
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return fail();
    return {};
}

std::expected<void, Error> move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return fail();
    return {};
}

std::expected<std::string, Error> read_file(const std::filesystem::path& path) {
    ScopedFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return fail();
    std::string out;
    char buffer[8192];
    for (;;) {
        const ssize_t n = host::retry_on_eintr([&] { return ::read(file.fd, buffer, sizeof buffer); });
        if (n < 0) return fail();
        if (n == 0) return out;
        out.append(buffer, static_cast<size_t>(n));
    }
}

namespace {

constexpr int kWriteFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

[[nodiscard]] std::expected<void, Error> write_and_close(ScopedFd& file, std::string_view bytes) {
    if (!host::write_all(file.fd, bytes)) return fail();
    const int fd = std::exchange(file.fd, -1);
    if (::close(fd) != 0) return fail();
    return {};
}

// Whether an entry found at the name may be cut and written: a plain file of
// this user that no other name reaches (another user's link to one of ours
// has a second name).
[[nodiscard]] std::expected<void, Error> ours_alone(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail();
    if (!S_ISREG(st.st_mode)) return std::unexpected(error_from_errno(EINVAL));
    if (st.st_nlink != 1) return std::unexpected(error_from_errno(EMLINK));
    if (st.st_uid != ::geteuid()) return std::unexpected(error_from_errno(EPERM));
    return {};
}

}  // namespace

std::expected<void, Error> write_plain_file(const std::filesystem::path& path, std::string_view bytes,
                                            std::uint32_t mode) {
    // Nothing is cut before what was opened has been checked: the checks
    // run on the open descriptor, so swapping the entry meanwhile changes
    // nothing, and opening itself neither truncates nor waits (a FIFO
    // without a reader fails at once).
    for (int round = 0; round < kWriteOpenRounds; ++round) {
        ScopedFd made{::open(path.c_str(), kWriteFlags | O_CREAT | O_EXCL, static_cast<mode_t>(mode))};
        if (made.fd >= 0) return write_and_close(made, bytes);
        if (errno != EEXIST) return fail();
        ScopedFd found{::open(path.c_str(), kWriteFlags)};
        if (found.fd < 0) {
            if (errno == ENOENT) continue;
            return fail();
        }
        if (auto alone = ours_alone(found.fd); !alone) return alone;
        if (::ftruncate(found.fd, 0) != 0) return fail();
        return write_and_close(found, bytes);
    }
    return std::unexpected(error_from_errno(ENOENT));
}

}  // namespace platform::safe_fs
