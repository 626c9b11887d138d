#include "lock_file.hpp"

#include "posix_io.hpp"
#include "proc_descriptors.hpp"

#include "platform/process.hpp"
#include "platform/process_list.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace platform::host {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kLockFileMode = 0600;
constexpr auto kPollInterval = 5ms;
// One line per lock: "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5310894 0 EOF";
// a request waiting for one reads "1: -> FLOCK ..." and holds nothing.
constexpr const char* kKernelLocks = "/proc/locks";
constexpr std::string_view kKernelLockKind = "FLOCK";
constexpr const char* kMountTable = "/proc/self/mountinfo";
// The fresh file is made beside the old one: the lock file's name, the
// process and a count.
constexpr std::string_view kFreshName = "{}.fresh-{}-{}";
// Far more processes than any machine runs.
constexpr std::size_t kProcessLimit = std::size_t{1} << 22;

struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Identity&) const = default;
};

[[nodiscard]] Identity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

[[nodiscard]] std::optional<Identity> at_path(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return identity_of(st);
}

// What an earlier build made: a file other users could open, and lock.
[[nodiscard]] bool open_to_others(const struct stat& st) { return (st.st_mode & (S_IRWXG | S_IRWXO)) != 0; }
// A lock file this user may rely on: its own, and closed to everyone else.
[[nodiscard]] bool only_ours(const struct stat& st) { return st.st_uid == ::geteuid() && !open_to_others(st); }

// The device the kernel names a file's locks by: its file system's own,
// as the mount table gives it, which is not the one `stat` reports on
// every file system (a btrfs subvolume's files report one of their own).
[[nodiscard]] std::pair<unsigned, unsigned> lock_device(const std::filesystem::path& path, dev_t reported) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) == 0 &&
        (sx.stx_mask & STATX_MNT_ID) != 0) {
        // "36 35 98:0 / /mnt rw ...": the mount's id, its parent's, then the device.
        std::ifstream in(kMountTable);
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::uint64_t id = 0, parent = 0;
            unsigned major_number = 0, minor_number = 0;
            char colon = 0;
            if (!(fields >> id >> parent >> major_number >> colon >> minor_number) || colon != ':') continue;
            if (id == sx.stx_mnt_id) return {major_number, minor_number};
        }
    }
    return {major(reported), minor(reported)};
}

[[nodiscard]] bool listed_as_held(const std::filesystem::path& path, Identity id) {
    const auto [major_number, minor_number] = lock_device(path, id.dev);
    const std::string file = fmt::format("{:02x}:{:02x}:{}", major_number, minor_number, id.ino);
    std::ifstream in(kKernelLocks);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string number, kind, advisory, access, pid, where;
        if (!(fields >> number >> kind >> advisory >> access >> pid >> where)) continue;
        if (kind == kKernelLockKind && where == file) return true;
    }
    return false;
}

// The process's real, effective, saved and file-system user ids, in the
// order of the "Uid:" line of its status.
[[nodiscard]] std::optional<std::array<uid_t, 4>> user_ids(std::int32_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("Uid:")) continue;
        std::istringstream fields(line.substr(4));
        std::array<uid_t, 4> ids{};
        for (auto& id : ids) {
            unsigned long value = 0;
            if (!(fields >> value)) return std::nullopt;
            id = static_cast<uid_t>(value);
        }
        return ids;
    }
    return std::nullopt;
}

// Whether a process running as `uid` alone has the file open. A
// set-user-ID program keeps the real id of the user who ran it, and the
// descriptors that user opened: a process with any other id is not
// `uid`'s. One whose open files this process may not see counts as
// having it.
[[nodiscard]] bool opened_by(uid_t uid, Identity id) {
    const auto ids = process::list_process_ids(kProcessLimit);
    if (!ids) return true;
    for (const auto pid : *ids) {
        const auto users = user_ids(pid);
        if (!users || std::ranges::any_of(*users, [uid](uid_t user) { return user != uid; })) continue;
        const auto descriptors = open_descriptors(pid);
        if (!descriptors) {
            std::error_code ec;
            if (!std::filesystem::exists(fmt::format("/proc/{}", pid), ec) && !ec) continue;  // it ended meanwhile
            return true;
        }
        for (const auto& descriptor : *descriptors) {
            struct stat st {};
            const auto at = fmt::format("/proc/{}/fd/{}", pid, descriptor.number);
            if (::stat(at.c_str(), &st) == 0 && identity_of(st) == id) return true;
        }
    }
    return false;
}

// Puts a fresh, locked file of this user's where the file `old` is. An
// empty descriptor when another process put its own there first.
[[nodiscard]] std::expected<process::UniqueFd, int> put_fresh(const std::filesystem::path& path, Identity old) {
    static std::atomic<unsigned> made{0};
    const auto fresh_path =
        path.parent_path() / fmt::format(fmt::runtime(kFreshName), path.filename().string(), ::getpid(), ++made);
    process::UniqueFd fd(::open(fresh_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kLockFileMode));
    if (!fd) return std::unexpected(errno);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 ||
        ::renameat2(AT_FDCWD, fresh_path.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
        const int code = errno;
        ::unlink(fresh_path.c_str());
        return std::unexpected(code);
    }
    // The exchange hands back what was at the path: the old file, unless
    // another process's fresh one came first, which goes back in its place.
    if (at_path(fresh_path) == old) {
        ::unlink(fresh_path.c_str());
        return fd;
    }
    if (::renameat2(AT_FDCWD, fresh_path.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0)
        ::unlink(fresh_path.c_str());
    return process::UniqueFd{};
}

}  // namespace

std::expected<int, int> take_lock_file(const std::filesystem::path& path,
                                       std::chrono::steady_clock::time_point deadline) {
    // A file found open in a process of this user's is a holder of ours
    // waiting to end: looked for once, not at every poll.
    std::optional<Identity> ours_open;
    for (;;) {
        process::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kLockFileMode));
        if (!fd) return std::unexpected(errno);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
        if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
        const Identity id = identity_of(st);
        std::optional<process::UniqueFd> fresh;
        if (retry_on_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) == 0) {
            // A fresh file may have taken this one's place since it was opened.
            if (at_path(path) == id) {
                if (only_ours(st)) return fd.release();
                // Held here, so no other holder can come in while a fresh one
                // takes its place.
                auto put = put_fresh(path, id);
                if (!put) return std::unexpected(put.error());
                fresh = std::move(*put);
            }
        } else {
            if (errno != EWOULDBLOCK) return std::unexpected(errno);
            if (!only_ours(st)) {
                fd.reset();
                // Held while no process of this user's has it open: another
                // user's descriptor holds it, and a fresh file ends its hold.
                if (ours_open != id && !opened_by(::geteuid(), id)) {
                    auto put = put_fresh(path, id);
                    if (!put) return std::unexpected(put.error());
                    fresh = std::move(*put);
                } else {
                    ours_open = id;
                }
            }
        }
        if (fresh && *fresh) return fresh->release();
        if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(EWOULDBLOCK);
        std::this_thread::sleep_for(kPollInterval);
    }
}

bool lock_file_held(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const Identity id = identity_of(st);
    if (!listed_as_held(path, id)) return false;
    return !open_to_others(st) || opened_by(st.st_uid, id);
}

}  // namespace platform::host
