#pragma once
// Files that must survive a crash whole: the new content is written beside
// the final name, flushed, and renamed over it, so a reader finds the old
// file or the new one, never a cut-short one. The one writer of the tree.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform::atomic_file {

// The temporary file is the final name with this suffix.
inline constexpr std::string_view kTempSuffix = ".tmp";

struct Error {
    int code = 0;         // the system's error number
    std::string message;  // the system's text for it, "No such file or directory"
    // "No such file or directory (os error 2)"
    [[nodiscard]] std::string text() const;
};

// Creates the file with `mode` (permission bits) or replaces it whole. A
// link at the temporary name is never followed, and on failure the
// temporary file this call made is gone. Processes that may write the same
// file at once give a suffix of their own (`kTempSuffix` otherwise).
[[nodiscard]] std::expected<void, Error> write_replacing(const std::filesystem::path& path, std::string_view bytes,
                                                         std::uint32_t mode,
                                                         std::string_view temp_suffix = kTempSuffix);

}  // namespace platform::atomic_file
