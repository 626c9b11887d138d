/*
 * Owns one descriptor opened for reading and gives the file's size and its bytes at a chosen
 * offset. Failures come back as the code and text that safe_fs builds from errno. Reads go through
 * pread, which leaves the descriptor's position alone, so calls can come in any order.
 */
#include "platform/read_only_file.hpp"

#include "platform/safe_fs.hpp"

#include "posix_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform::read_only_file {
namespace {

[[nodiscard]] std::unexpected<Error> fail(int code) {
    auto e = safe_fs::error_from_errno(code);
    return std::unexpected(Error{e.code, e.text});
}

}  // namespace

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<File, Error> File::open(const std::filesystem::path& path) {
    // Non-blocking, so a FIFO put in a log's place is not waited on.
    const int fd = host::retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); });
    if (fd < 0) return fail(errno);
    return File(fd);
}

// A directory answers EISDIR and any other non-regular entry EINVAL, so a FIFO that open let
// through is refused here.
std::expected<std::uint64_t, Error> File::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(errno);
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);
    if (!S_ISREG(st.st_mode)) return fail(EINVAL);
    return static_cast<std::uint64_t>(st.st_size);
}

std::expected<std::string, Error> File::read_at(std::uint64_t offset, std::size_t count) const {
    std::string out(count, '\0');
    std::size_t have = 0;
    while (have < count) {
        const ssize_t n = host::retry_on_eintr(
            [&] { return ::pread(fd_, out.data() + have, count - have, static_cast<off_t>(offset + have)); });
        if (n < 0) return fail(errno);
        // End of file: the result is shorter than count, and empty when offset is at or past the
        // end.
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    out.resize(have);
    return out;
}

}  // namespace platform::read_only_file
