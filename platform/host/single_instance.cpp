#include "platform/single_instance.hpp"

#include "platform/safe_fs.hpp"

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
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace platform::single_instance {
namespace {

constexpr const char* kRuntimeVariable = "XDG_RUNTIME_DIR";
constexpr std::string_view kCommandLine = "/proc/self/cmdline";

[[nodiscard]] Error error_from(int code) { return Error{code, safe_fs::error_from_errno(code).text}; }
[[nodiscard]] std::unexpected<Error> fail(int code) { return std::unexpected(error_from(code)); }

// Waits until `fd` is ready for `events`.
[[nodiscard]] std::expected<void, Error> wait_ready(int fd, short events, Deadline deadline) {
    const int ready = host::poll_until(fd, events, deadline);
    if (ready < 0) return fail(errno);
    if (ready == 0) return fail(ETIMEDOUT);
    return {};
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

std::uint32_t current_uid() { return static_cast<std::uint32_t>(::geteuid()); }

std::expected<std::filesystem::path, Error> runtime_folder(const std::optional<std::filesystem::path>& fallback) {
    if (const char* v = std::getenv(kRuntimeVariable); v != nullptr && v[0] == '/') return std::filesystem::path(v);
    if (!fallback) return std::unexpected(Error{ENOENT, "no session runtime folder and no private one to use instead"});
    const std::filesystem::path& folder = *fallback;
    if (::mkdir(folder.c_str(), kFolderMode) != 0 && errno != EEXIST) return fail(errno);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return fail(errno);
    if (!S_ISDIR(st.st_mode)) {
        return std::unexpected(Error{ENOTDIR, fmt::format("{} is not a folder", folder.string())});
    }
    if (st.st_uid != ::geteuid()) {
        return std::unexpected(Error{EPERM, fmt::format("{} belongs to another user", folder.string())});
    }
    if ((st.st_mode & 077) != 0) {
        return std::unexpected(Error{EPERM, fmt::format("{} is open to other users", folder.string())});
    }
    return folder;
}

std::vector<std::string> own_arguments() {
    std::vector<std::string> args;
    auto text = safe_fs::read_file(std::filesystem::path(kCommandLine));
    if (!text) return args;
    std::string_view rest = *text;
    bool program = true;
    while (!rest.empty()) {
        const size_t end = rest.find('\0');
        const std::string_view arg = rest.substr(0, end);
        if (!program) args.emplace_back(arg);
        program = false;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return args;
}

std::string own_working_folder() {
    std::error_code ec;
    auto path = std::filesystem::current_path(ec);
    return ec ? std::string() : path.string();
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        close_fd(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileLock::~FileLock() { close_fd(fd_); }

std::expected<std::optional<FileLock>, Error> FileLock::try_take(const std::filesystem::path& path) {
    const int fd = host::retry_on_eintr(
        [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600); });
    if (fd < 0) return fail(errno);
    if (host::retry_on_eintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
        const int code = errno;
        ::close(fd);
        if (code == EWOULDBLOCK) return std::optional<FileLock>();
        return fail(code);
    }
    return std::optional<FileLock>(FileLock(fd));
}

Connection::Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close_fd(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Connection::~Connection() { close_fd(fd_); }

std::expected<std::uint32_t, Error> Connection::peer_uid() const {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return fail(errno);
    return static_cast<std::uint32_t>(credentials.uid);
}

std::expected<void, Error> Connection::write_all(std::string_view bytes, Deadline deadline) const {
    while (!bytes.empty()) {
        const ssize_t n =
            host::retry_on_eintr([&] { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT); });
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (auto ready = wait_ready(fd_, POLLOUT, deadline); !ready) return ready;
            continue;
        }
        if (n < 0) return fail(errno);
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

std::expected<std::string, Error> Connection::read_exact(std::size_t size, Deadline deadline) const {
    std::string out(size, '\0');
    std::size_t have = 0;
    while (have < size) {
        const ssize_t n =
            host::retry_on_eintr([&] { return ::recv(fd_, out.data() + have, size - have, MSG_DONTWAIT); });
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (auto ready = wait_ready(fd_, POLLIN, deadline); !ready) return std::unexpected(ready.error());
            continue;
        }
        if (n < 0) return fail(errno);
        if (n == 0) return fail(EPIPE);
        have += static_cast<std::size_t>(n);
    }
    return out;
}

Listener::Listener(Listener&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      wake_read_(std::exchange(other.wake_read_, -1)),
      wake_write_(std::exchange(other.wake_write_, -1)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
    if (this != &other) {
        close_all();
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        wake_read_ = std::exchange(other.wake_read_, -1);
        wake_write_ = std::exchange(other.wake_write_, -1);
    }
    return *this;
}

Listener::~Listener() { close_all(); }

void Listener::close_all() {
    if (fd_ >= 0) ::unlink(path_.c_str());
    close_fd(fd_);
    close_fd(wake_read_);
    close_fd(wake_write_);
}

std::expected<Listener, Error> Listener::bind(const std::filesystem::path& path) {
    sockaddr_un address;
    if (!host::fill_address(path, address)) return fail(ENAMETOOLONG);
    Listener listener;
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail(errno);
    listener.wake_read_ = wake[0];
    listener.wake_write_ = wake[1];
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(errno);
    // A socket file left by an instance that died: its lock is gone, ours is held.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        const int code = errno;
        ::close(fd);
        return fail(code);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        const int code = errno;
        ::close(fd);
        return fail(code);
    }
    listener.fd_ = fd;
    listener.path_ = path;
    if (::chmod(path.c_str(), kSocketMode) != 0 || ::listen(fd, SOMAXCONN) != 0) return fail(errno);
    return listener;
}

std::expected<std::optional<Connection>, Error> Listener::accept() const {
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
        if (host::retry_on_eintr([&] { return ::poll(p, 2, -1); }) < 0) return fail(errno);
        if (p[1].revents != 0) return std::optional<Connection>();
        const int fd =
            host::retry_on_eintr([&] { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); });
        if (fd >= 0) return std::optional<Connection>(Connection(fd));
        // A client that gave up between the poll and the accept.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
        return fail(errno);
    }
}

void Listener::stop() const {
    const char byte = 1;
    (void)!::write(wake_write_, &byte, 1);
}

std::expected<Connection, Error> connect(const std::filesystem::path& path) {
    sockaddr_un address;
    if (!host::fill_address(path, address)) return fail(ENAMETOOLONG);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(errno);
    Connection connection(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        // A full backlog: the first instance is slow to take connections.
        if (errno == EAGAIN) return fail(ECONNREFUSED);
        return fail(errno);
    }
    return connection;
}

}  // namespace platform::single_instance
