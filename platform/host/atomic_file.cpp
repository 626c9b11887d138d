#include "platform/atomic_file.hpp"

#include "posix_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace platform::atomic_file {
namespace {

Error error_from(int code) { return Error{code, std::strerror(code)}; }

}  // namespace

std::string Error::text() const { return fmt::format("{} (os error {})", message, code); }

std::expected<void, Error> write_replacing(const std::filesystem::path& path, std::string_view bytes,
                                           std::uint32_t mode, std::string_view temp_suffix) {
    const std::string temp = path.string() + std::string(temp_suffix);
    const int fd = host::retry_on_eintr([&] {
        return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
    });
    if (fd < 0) return std::unexpected(error_from(errno));  // nothing of ours to remove
    int err = 0;
    // A temporary file left by an earlier crash keeps its own mode through
    // O_CREAT: the new content gets the mode asked for.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) err = errno;
    if (err == 0 && !host::write_all(fd, bytes)) err = errno;
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    // Closed whatever came before, so a failed write or flush leaks no descriptor.
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        return std::unexpected(error_from(err));
    }
    return {};
}

}  // namespace platform::atomic_file
