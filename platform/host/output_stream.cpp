#include "platform/output_stream.hpp"

#include "posix_io.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace platform::output_stream {

Stream Stream::standard_error() { return Stream(STDERR_FILENO, false); }

std::expected<Stream, std::string> Stream::open_file(const std::filesystem::path& path, bool truncate) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_APPEND | (truncate ? O_TRUNC : 0);
    const int fd = host::retry_on_eintr([&] { return ::open(path.c_str(), flags, 0600); });
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    return Stream(fd, true);
}

Stream::Stream(Stream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), owned_(std::exchange(other.owned_, false)) {}

Stream& Stream::operator=(Stream&& other) noexcept {
    if (this != &other) {
        if (owned_) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        owned_ = std::exchange(other.owned_, false);
    }
    return *this;
}

Stream::~Stream() {
    if (owned_) ::close(fd_);
}

bool Stream::write(std::string_view bytes) const {
    // SIGPIPE is held back for this write and a fresh one dropped, so a
    // closed reader ends nothing; one that was pending before stays.
    sigset_t pipe_only, before, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
    sigpending(&pending);
    const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
    const bool written = host::write_all(fd_, bytes);
    if (!written && errno == EPIPE && !already_pending) {
        timespec no_wait{};
        (void)host::retry_on_eintr([&] { return sigtimedwait(&pipe_only, nullptr, &no_wait); });
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return written;
}

bool Stream::is_terminal() const { return ::isatty(fd_) == 1; }

std::uint64_t Stream::size() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace platform::output_stream
