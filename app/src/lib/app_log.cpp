#include "lib/app_log.hpp"

#include "lib/private_folders.hpp"
#include "platform/known_folders.hpp"

#include <system_error>

namespace corvane_lib {

namespace logging = corvane_common::logging;

std::optional<std::filesystem::path> logs_dir() {
    auto local = platform::known_folders::local_app_data();
    if (!local) return std::nullopt;
    return *local / kLogFolderApp / kLogFolderName;
}

bool LimitedLogWriter::write_piece(std::string_view piece) {
    // The facade hands records over from any thread without a lock of its own.
    std::lock_guard lock(mutex_);
    if (limit_reached_) return true;
    if (written_ + piece.size() > limit_) {
        limit_reached_ = true;
        (void)file_.write(kLogLimitMarker);
        return true;
    }
    written_ += piece.size();
    return file_.write(piece);
}

std::shared_ptr<LimitedLogWriter> open_log_file(const std::filesystem::path& folder, std::uint64_t limit) {
    // A log may hold addresses and account names: the folder is private.
    (void)make_private_folders(folder);
    std::error_code ignored;
    std::filesystem::rename(folder / kAppLogName, folder / kPreviousAppLogName, ignored);
    auto file = platform::output_stream::Stream::open_file(folder / kAppLogName, true);
    if (!file) return nullptr;
    return std::make_shared<LimitedLogWriter>(std::move(*file), limit);
}

void start_logging() {
    auto config = logging::config_from_environment(kDefaultLogFilter);
    config.colour_brackets = true;
    if (auto folder = logs_dir()) config.sink = open_log_file(*folder);
    (void)logging::install_unless_installed(std::move(config));
}

}  // namespace corvane_lib
