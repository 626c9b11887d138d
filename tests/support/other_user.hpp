#pragma once
// Test support for what another local user can do to root's files: a
// process of nobody's that holds a lock on every file of a folder it can
// open, and a job run as nobody whose answer comes back to the test.

#include "support/fork_alone.hpp"

#include "platform/process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

inline constexpr uid_t kNobody = 65534;

// Makes this process the user `uid` (with the group of the same number),
// without a group of root's. The user needs no account.
[[nodiscard]] inline bool become_user(uid_t uid) {
    const auto gid = static_cast<gid_t>(uid);
    return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

// Makes this process nobody's, without a group of root's.
[[nodiscard]] inline bool become_nobody() { return become_user(kNobody); }

namespace detail {
// A child keeps only the pipe to its parent: no lock descriptor of the
// test's own goes along to another user.
inline void keep_only(std::vector<int> kept) {
    std::sort(kept.begin(), kept.end());
    unsigned from = 3;
    for (const int fd : kept) {
        if (fd < static_cast<int>(from)) continue;
        if (fd > static_cast<int>(from)) ::close_range(from, static_cast<unsigned>(fd) - 1, 0);
        from = static_cast<unsigned>(fd) + 1;
    }
    ::close_range(from, ~0u, 0);
}

// Reads the pipe to its end.
inline std::string read_to_end(int fd) {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}
}  // namespace detail

// Runs `job` in a child process of the user `uid`; what it returns, or
// nothing when the child could not become that user. A fork: only while no
// other thread runs (see fork_alone).
inline std::optional<std::string> as_user(uid_t uid, const std::function<std::string()>& job) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t pid = fork_alone();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        ::close(fds[0]);
        detail::keep_only({fds[1]});
        if (!become_user(uid)) ::_exit(1);
        const std::string answer = job();
        (void)!::write(fds[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string answer = detail::read_to_end(fds[0]);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return answer;
}

// Runs `job` in a child process of nobody's; what it returns, or nothing
// when the child could not become nobody's.
inline std::optional<std::string> as_nobody(const std::function<std::string()>& job) { return as_user(kNobody, job); }

// Makes the file `path` with `mode`, as this process's user: "ok" or
// "failed", the answer of a job run as another user.
[[nodiscard]] inline std::string write_new_file(const std::filesystem::path& path, std::string_view text,
                                                mode_t mode = 0644) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) ::close(fd);
    return ok ? "ok" : "failed";
}

// A second local user beside nobody, with no account needed.
inline constexpr uid_t kSecondUser = 4242;

// A bound, not a pause: a loaded machine starts a process slowly.
inline constexpr std::chrono::seconds kShellLimit{30};

// Runs the shell text `script` (its arguments `args` as $1, $2, ...) as the
// user `uid`, with the group of the same number and no other: a fresh
// process, so it may run beside the test's other threads. Whether it
// ended with 0 in time.
[[nodiscard]] inline bool shell_as_user(uid_t uid, const std::string& script,
                                        const std::vector<std::string>& args = {}) {
    platform::process::SpawnOptions options;
    options.program = "setpriv";
    const std::string id = std::to_string(uid);
    options.args = {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", "/bin/sh", "-c", script, "sh"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    auto child = platform::process::spawn(options);
    if (!child) return false;
    if (!child->process().wait_exit_for(kShellLimit).value_or(false)) {
        (void)child->terminate_and_wait();
        return false;
    }
    return child->try_wait().value_or(std::nullopt) == 0u;
}

// What one user can leave where others write: at `folder`, a folder of
// nobody's open to all (0777) with a file of nobody's, and in it a folder
// of the second user's (0755) holding that user's file "theirs/file",
// which nobody cannot delete. The parents of `folder` must let both users
// in. False when a step failed.
[[nodiscard]] inline bool make_shared_tree(const std::filesystem::path& folder) {
    // Made by fresh processes, so that a test with threads of its own may make one.
    return shell_as_user(kNobody, "mkdir -m 0777 \"$1\" && set -C && printf n >\"$1/nobodys\"", {folder.string()}) &&
           shell_as_user(kSecondUser, "mkdir -m 0755 \"$1/theirs\" && set -C && printf \"4242's\" >\"$1/theirs/file\"",
                         {folder.string()});
}

// Whether the second user's part of a shared tree at `folder` is whole.
[[nodiscard]] inline bool second_users_part_whole(const std::filesystem::path& folder) {
    const auto file = folder / "theirs" / "file";
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || st.st_uid != kSecondUser) return false;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[16];
    const ssize_t n = ::read(fd, text, sizeof text);
    ::close(fd);
    return n > 0 && std::string_view(text, static_cast<size_t>(n)) == "4242's";
}

// A process of nobody's that opens every file below `root` it can and
// holds a lock on each (exclusive where it can, shared otherwise), as an
// attacker would, until it is destroyed. A file another process holds now
// stays open, for `try_again` to lock once that holder is gone. `held`
// names what it holds, relative to `root`. A fork: only while no other
// thread runs (see fork_alone).
class OtherUserLocks {
public:
    explicit OtherUserLocks(const std::filesystem::path& root) {
        int reports[2], orders[2];
        if (::pipe(reports) != 0) return;
        if (::pipe(orders) != 0) {
            ::close(reports[0]);
            ::close(reports[1]);
            return;
        }
        pid_ = fork_alone();
        if (pid_ < 0) {
            for (const int fd : {reports[0], reports[1], orders[0], orders[1]}) ::close(fd);
            return;
        }
        if (pid_ == 0) {
            ::close(reports[0]);
            ::close(orders[1]);
            const int report = reports[1], order = orders[0];
            detail::keep_only({report, order});
            if (!become_nobody()) ::_exit(1);
            struct Open {
                int fd;
                std::string name;
                bool held;
            };
            std::vector<Open> files;
            std::error_code ec;
            using It = std::filesystem::recursive_directory_iterator;
            for (It it(root, std::filesystem::directory_options::skip_permission_denied, ec), end; !ec && it != end;
                 it.increment(ec)) {
                if (!it->is_regular_file(ec)) continue;
                const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
                if (fd >= 0) files.push_back({fd, std::filesystem::relative(it->path(), root).string(), false});
            }
            for (char c = 0;;) {
                std::string names;
                for (auto& f : files) {
                    f.held = f.held || ::flock(f.fd, LOCK_EX | LOCK_NB) == 0 || ::flock(f.fd, LOCK_SH | LOCK_NB) == 0;
                    if (f.held) names += f.name + "\n";
                }
                names += '\0';
                (void)!::write(report, names.data(), names.size());
                if (::read(order, &c, 1) != 1) ::_exit(0);
            }
        }
        ::close(reports[1]);
        ::close(orders[0]);
        reports_ = reports[0];
        orders_ = orders[1];
        ready_ = pid_ > 0 && read_report();
    }
    ~OtherUserLocks() {
        if (reports_ >= 0) ::close(reports_);
        if (orders_ >= 0) ::close(orders_);
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    OtherUserLocks(const OtherUserLocks&) = delete;
    OtherUserLocks& operator=(const OtherUserLocks&) = delete;

    // Whether it runs and holds what it could.
    [[nodiscard]] bool ready() const { return ready_; }
    [[nodiscard]] const std::set<std::string>& held() const { return held_; }
    // Locks what it holds open and could not lock before.
    [[nodiscard]] bool try_again() {
        const char c = 1;
        return ready_ && ::write(orders_, &c, 1) == 1 && read_report();
    }

private:
    // One report: the names, one a line, then a NUL.
    [[nodiscard]] bool read_report() {
        std::string names;
        for (char c = 1; c != '\0';) {
            const ssize_t n = ::read(reports_, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n != 1) return false;
            if (c != '\0') names += c;
        }
        held_.clear();
        for (size_t at = 0, nl; (nl = names.find('\n', at)) != std::string::npos; at = nl + 1)
            held_.insert(names.substr(at, nl - at));
        return true;
    }

    pid_t pid_ = -1;
    int reports_ = -1, orders_ = -1;
    bool ready_ = false;
    std::set<std::string> held_;
};

}  // namespace test_support
