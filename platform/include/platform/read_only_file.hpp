#pragma once
// A file opened for reading only, read at any offset: what reading a log's
// end without reading all of it needs.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace platform::read_only_file {

struct Error {
    int code = 0;      // errno
    std::string text;  // "Permission denied (os error 13)"
};

class File {
public:
    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    [[nodiscard]] static std::expected<File, Error> open(const std::filesystem::path& path);
    // The size now; a file that is written meanwhile may grow past it.
    [[nodiscard]] std::expected<std::uint64_t, Error> size() const;
    // Up to `count` bytes from `offset`; fewer only at the end of the file.
    [[nodiscard]] std::expected<std::string, Error> read_at(std::uint64_t offset, std::size_t count) const;

private:
    explicit File(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace platform::read_only_file
