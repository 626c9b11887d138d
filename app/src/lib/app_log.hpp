#pragma once
// The application's log: one file per run, `app.log` in the per-user log
// folder, capped in size; the run before is kept as `app.previous.log`.
// Without a folder or a file the records go to standard error.

#include "common/log.hpp"
#include "platform/output_stream.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace corvane_lib {

inline constexpr std::string_view kLibLogTarget = "corvane_lib";

// The module paths whose records pass at warning level and above only by
// default. TLS runs inside the HTTP client's library and logs as the client;
// the window and web-view layers are the toolkit's, whose messages the shell
// logs under these targets.
inline constexpr std::string_view kHttpClientLogTarget = "corvane_core::http";
inline constexpr std::string_view kWindowLayerLogTarget = "corvane_lib::shell::window";
inline constexpr std::string_view kWebViewLayerLogTarget = "corvane_lib::shell::web_view";
inline constexpr std::string_view kDefaultLogFilter =
    "info,corvane_core::http=warn,corvane_lib::shell::window=warn,corvane_lib::shell::web_view=warn";

inline constexpr std::string_view kLogFolderApp = "Corvane";
inline constexpr std::string_view kLogFolderName = "logs";
inline constexpr std::string_view kAppLogName = "app.log";
inline constexpr std::string_view kPreviousAppLogName = "app.previous.log";

// The most bytes of records one run writes to its log.
inline constexpr std::uint64_t LOG_SIZE_LIMIT = 5'242'880;
// Written once, in place of the first record that would pass the limit.
inline constexpr std::string_view kLogLimitMarker = "[log size limit reached, nothing more is written]\n";

// `Corvane/logs` in the local application-data folder; none when that
// folder cannot be obtained. Not created here.
[[nodiscard]] std::optional<std::filesystem::path> logs_dir();

// The sink in front of the log file: every record is written whole or not
// at all, and once one would take the file past the limit nothing more is
// written but the marker line. Records from several threads go in one at
// a time, each whole.
class LimitedLogWriter : public corvane_common::logging::Sink {
public:
    explicit LimitedLogWriter(platform::output_stream::Stream file, std::uint64_t limit = LOG_SIZE_LIMIT)
        : file_(std::move(file)), limit_(limit) {}

    void write(std::string_view line) override { (void)write_piece(line); }
    // False when the file refused the bytes; a dropped record counts as written.
    [[nodiscard]] bool write_piece(std::string_view piece);

private:
    std::mutex mutex_;
    platform::output_stream::Stream file_;
    std::uint64_t limit_;
    std::uint64_t written_ = 0;
    bool limit_reached_ = false;
};

// In `folder` (made with its missing parents, 0700): `app.log` moved over
// `app.previous.log`, a fresh `app.log` (0600) behind a LimitedLogWriter.
// Null when the file cannot be opened. Failures before the open are ignored.
[[nodiscard]] std::shared_ptr<LimitedLogWriter> open_log_file(const std::filesystem::path& folder,
                                                              std::uint64_t limit = LOG_SIZE_LIMIT);

// The logger of the process: the built-in filter unless the filter variable
// says otherwise, the colour variable, the log file of logs_dir() or else
// standard error. A logger installed before is kept.
void start_logging();

}  // namespace corvane_lib
