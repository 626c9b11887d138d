#pragma once
// The last lines of a log for the diagnostics report.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane_lib::diagnostics {

inline constexpr std::string_view kNoFile = "(none)";
// How much of the file's end is read at a time while looking for line ends.
inline constexpr std::size_t kTailBlockBytes = 64 * 1024;

// The last `lines` lines joined by line feeds, with no line feed after the
// last: what reading the whole file, decoding it (invalid UTF-8 as U+FFFD)
// and splitting it at line feeds (a carriage return before one dropped)
// would give, but only the end of the file is read. "(none)" for a missing
// file, "(not readable: {kind})" for any other failure.
[[nodiscard]] std::string tail_file(const std::filesystem::path& path, std::size_t lines,
                                    std::size_t block_bytes = kTailBlockBytes);

// The short lower-case description of the kind of a system error, as the
// report shows it ("permission denied").
[[nodiscard]] std::string error_kind_description(int code);

}  // namespace corvane_lib::diagnostics
