#pragma once
// Where log lines go: the process's standard error, or a file that each
// write appends to. One whole write per call, so lines from several
// threads never interleave inside one line.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform::output_stream {

class Stream {
public:
    // The standard error the process was started with; not closed here.
    [[nodiscard]] static Stream standard_error();
    // A file only its owner may read, written with no buffering in between,
    // so the last write before an abrupt end is on disk. Emptied first when
    // `truncate` is true. The error is the system's text.
    [[nodiscard]] static std::expected<Stream, std::string> open_file(const std::filesystem::path& path, bool truncate);

    Stream(Stream&& other) noexcept;
    Stream& operator=(Stream&& other) noexcept;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream();

    // Writes every byte. A reader that has gone away (a closed pipe) costs
    // the bytes, never the process. False when a write failed.
    [[nodiscard]] bool write(std::string_view bytes) const;
    // Whether it is an interactive console, where colour makes sense.
    [[nodiscard]] bool is_terminal() const;
    // How many bytes the file holds now; 0 when that cannot be told.
    [[nodiscard]] std::uint64_t size() const;

private:
    Stream(int fd, bool owned) : fd_(fd), owned_(owned) {}
    int fd_ = -1;
    bool owned_ = false;
};

}  // namespace platform::output_stream
