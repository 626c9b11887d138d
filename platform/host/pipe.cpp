#include "platform/pipe.hpp"

#include "platform/host_root.hpp"
#include "platform/safe_fs.hpp"

#include <fcntl.h>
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
// Only one client is ever waited for; a second is refused, not queued.
constexpr int kListenBacklog = 1;

std::unexpected<Error> fail(int code) {
    auto e = safe_fs::error_from_errno(code);
    return std::unexpected(Error{e.code, e.text});
}

// The pipe folder must be root's and not writable by others, or another
// user could put a socket of their own in the service's place.
std::expected<void, Error> prepare_folder() {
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
    std::filesystem::path path = socket_path(name_);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof(address.sun_path)) return fail(ENAMETOOLONG);
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(errno);
    // Whatever socket file is there belongs to an earlier instance or an
    // earlier run: the lock says no one else serves this name.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        int code = errno;
        ::close(fd);
        return fail(code);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::chmod(path.c_str(), kSocketMode) != 0 || ::listen(fd, kListenBacklog) != 0) {
        int code = errno;
        ::close(fd);
        return fail(code);
    }
    return fd;
}

void close_instance(int instance) { ::close(instance); }

std::expected<void, Error> keep_from_children(int connection) {
    if (::fcntl(connection, F_SETFD, FD_CLOEXEC) != 0) return fail(errno);
    return {};
}

}  // namespace platform::pipe
