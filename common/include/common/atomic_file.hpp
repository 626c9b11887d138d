#pragma once
// Files that must survive a crash whole: the new content is written beside
// the final name, flushed, and renamed over it, so a reader finds the old
// file or the new one, never a cut-short one.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>

namespace corvane_common::files {

inline constexpr std::string_view kTempSuffix = ".tmp";

// The error is the errno of the step that failed; a temporary file this
// call made is gone then. A link at the temporary name is never followed.
std::expected<void, int> write_replacing(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

}  // namespace corvane_common::files
