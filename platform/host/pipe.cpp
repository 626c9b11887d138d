#include "platform/pipe.hpp"

#include "platform/host_root.hpp"
#include "platform/safe_fs.hpp"

#include "lock_file.hpp"
#include "posix_io.hpp"
#include "unix_address.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace platform::pipe {
namespace {

constexpr std::string_view kPipeFolder = "pipe";
constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kFreshSuffix = ".new";
// Only one client is ever waited for; a second is refused, not queued.
constexpr int kListenBacklog = 1;

[[nodiscard]] std::unexpected<Error> fail(int code) {
    auto e = safe_fs::error_from_errno(code);
    return std::unexpected(Error{e.code, e.text});
}

[[nodiscard]] std::unexpected<Error> busy() {
    return std::unexpected(Error{kErrorPipeBusy, "All pipe instances are busy. (os error 231)"});
}

[[nodiscard]] std::unexpected<Error> not_found() {
    return std::unexpected(Error{kErrorFileNotFound, "The system cannot find the file specified. (os error 2)"});
}

// Waits for the ready byte until `deadline`; true once it came.
[[nodiscard]] std::expected<bool, Error> await_ready(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Past the deadline: as if nothing came.
        const int ready = host::poll_until(fd, POLLIN, deadline);
        if (ready < 0) return fail(errno);
        if (ready == 0) return false;
        uint8_t byte = 0;
        const ssize_t n = host::retry_on_eintr([&] { return ::recv(fd, &byte, 1, 0); });
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        return n == 1 && byte == kReadyByte;
    }
}

// The pipe folder must be root's and not writable by others, or another
// user could put a socket of their own in the service's place.
[[nodiscard]] std::expected<void, Error> prepare_folder() {
    std::error_code ec;
    std::filesystem::create_directories(folder(), ec);
    auto dir = safe_fs::Dir::open(folder());
    if (!dir) return fail(dir.error().code);
    auto info = dir->stat_self();
    if (!info) return fail(info.error().code);
    if (info->uid != ::geteuid()) return fail(EPERM);
    if ((info->mode & 022) != 0) {
        if (auto r = dir->chmod_self(kFolderMode); !r) return fail(r.error().code);
    }
    return {};
}

// Whether a live process holds the claim on the pipe beside `socket`.
[[nodiscard]] bool name_held(const std::filesystem::path& socket) {
    std::filesystem::path lock_path = socket;
    lock_path += std::string(kLockSuffix);
    // Asked of the kernel: a client may not open the service's lock file.
    return host::lock_file_held(lock_path);
}

}  // namespace

std::filesystem::path folder() { return host_root() / kPipeFolder; }

std::filesystem::path socket_path(std::string_view name) { return folder() / std::string(name); }

NameClaim::NameClaim(NameClaim&& other) noexcept : name_(std::move(other.name_)), lock_fd_(other.lock_fd_) {
    other.lock_fd_ = -1;
}

NameClaim& NameClaim::operator=(NameClaim&& other) noexcept {
    if (this != &other) {
        NameClaim old(std::move(*this));  // released at the end of this block
        name_ = std::move(other.name_);
        lock_fd_ = other.lock_fd_;
        other.lock_fd_ = -1;
    }
    return *this;
}

NameClaim::~NameClaim() {
    if (lock_fd_ < 0) return;
    // Still holding the lock, so the socket file is ours to remove.
    ::unlink(socket_path(name_).c_str());
    ::close(lock_fd_);
    lock_fd_ = -1;
}

std::expected<NameClaim, Error> NameClaim::take(std::string_view name) {
    if (auto ready = prepare_folder(); !ready) return std::unexpected(ready.error());
    std::filesystem::path lock_path = folder() / (std::string(name) + std::string(kLockSuffix));
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int code = errno == EWOULDBLOCK ? EACCES : errno;
        ::close(fd);
        return fail(code);
    }
    NameClaim claim;
    claim.name_ = std::string(name);
    claim.lock_fd_ = fd;
    return claim;
}

std::expected<int, Error> NameClaim::create_instance() const {
    if (lock_fd_ < 0) return fail(EBADF);
    // The new socket is bound under a name of its own and renamed over the
    // pipe's name, so the socket file never goes missing between two
    // instances: a client then meets a busy pipe, never an absent one.
    const std::filesystem::path path = socket_path(name_);
    const std::filesystem::path fresh = folder() / (name_ + std::string(kFreshSuffix));
    sockaddr_un address;
    if (!host::fill_address(fresh, address)) return fail(ENAMETOOLONG);

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(errno);
    // Whatever is at the fresh name is left from an earlier instance or
    // run: the lock says no one else serves this name.
    if (::unlink(fresh.c_str()) != 0 && errno != ENOENT) {
        int code = errno;
        ::close(fd);
        return fail(code);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::chmod(fresh.c_str(), kSocketMode) != 0 || ::listen(fd, kListenBacklog) != 0 ||
        ::rename(fresh.c_str(), path.c_str()) != 0) {
        int code = errno;
        ::close(fd);
        ::unlink(fresh.c_str());
        return fail(code);
    }
    return fd;
}

void close_instance(int instance) { ::close(instance); }

std::expected<void, Error> keep_from_children(int connection) {
    if (::fcntl(connection, F_SETFD, FD_CLOEXEC) != 0) return fail(errno);
    return {};
}

std::expected<process::UniqueFd, Error> open(std::string_view name, std::chrono::milliseconds ready_limit) {
    return open_path(socket_path(name), ready_limit);
}

std::expected<process::UniqueFd, Error> open_path(const std::filesystem::path& path,
                                                  std::chrono::milliseconds ready_limit) {
    const auto deadline = std::chrono::steady_clock::now() + ready_limit;
    sockaddr_un address;
    if (!host::fill_address(path, address)) return fail(ENAMETOOLONG);
    // Non-blocking for the connect, so a full backlog is busy, not a wait.
    process::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return fail(errno);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        switch (errno) {
            case ENOENT: return not_found();
            case ECONNREFUSED:
                // Refused with no one holding the name: the socket file is
                // left from a run that ended, no server is busy behind it.
                if (!name_held(path)) return fail(ECONNREFUSED);
                return busy();
            case EAGAIN:
            case ECONNRESET: return busy();
            default: return fail(errno);
        }
    }
    auto ready = await_ready(fd.get(), deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return busy();
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno);
    return fd;
}

std::expected<uint32_t, Error> server_uid(int connection_fd) {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(connection_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return fail(errno);
    return static_cast<uint32_t>(credentials.uid);
}

std::expected<void, Error> greet(int connection_fd) {
    const uint8_t byte = kReadyByte;
    const ssize_t n =
        host::retry_on_eintr([&] { return ::send(connection_fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (n == 1) return {};
    // A fresh connection's buffer is empty: anything else is a gone peer.
    return fail(n < 0 ? errno : EPIPE);
}

}  // namespace platform::pipe
