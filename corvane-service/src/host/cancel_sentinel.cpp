/*
 * Detects a cancel request left as a file and keeps the cancel path free. check() looks at the
 * shared flag first, then at the entry on disk; it consumes a file and raises the flag, and hands
 * a folder or link to clear(). clear() deletes the entry or moves it aside under a time-based
 * name. Nothing here lowers the flag again.
 */
#include "host/cancel_sentinel.hpp"

#include "common_names.hpp"

#include "common/log.hpp"
#include "platform/clock.hpp"
#include "platform/safe_fs.hpp"

#include <fmt/format.h>

namespace corvane_service::host {

namespace {

constexpr std::string_view kTarget = "corvane_service::vpn_handler";
constexpr std::string_view kStalePrefix = "stale-";

using platform::safe_fs::Dir;
using platform::safe_fs::Kind;

}  // namespace

CancelSentinel::CancelSentinel(std::filesystem::path cancel_path, CancelFlag flag, std::shared_ptr<AsideFolder> aside,
                               WallClock wall_now)
    : cancel_path_(std::move(cancel_path)),
      flag_(std::move(flag)),
      aside_(std::move(aside)),
      wall_now_(std::move(wall_now)) {}

std::string stale_name(std::chrono::system_clock::time_point now) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // 1.5 s after 1970 gives "stale-1500000000".
    return fmt::format("{}{}", kStalePrefix, ns < 0 ? 0 : ns);
}

bool CancelSentinel::check() const {
    if (flag_->load()) return true;
    const auto& path = cancel_path_;
    auto folder = Dir::open(path.parent_path());
    std::optional<platform::safe_fs::EntryInfo> info;
    if (folder) {
        if (auto found = folder->stat(path.filename().string())) info = *found;
    }
    // A missing entry also ends here; clear() then opens the folder afresh and normally finds
    // nothing to do.
    if (!info || info->kind == Kind::directory || info->kind == Kind::link) {
        clear();
        return false;
    }
    // info is only set through an open folder, so folder is valid here. The flag goes up only once
    // the file is gone; a file that stays would otherwise cancel later connects too.
    if (auto removed = folder->unlink_file(path.filename().string()); !removed) {
        logging::warn(kTarget, "Cancel file present but not removable, ignored: {}", removed.error().text);
        return false;
    }
    logging::info(kTarget, "Cancel file detected, aborting connect");
    flag_->exchange(true);
    return true;
}

void CancelSentinel::clear() const {
    auto folder = Dir::open(cancel_path_.parent_path());
    if (!folder) return;
    const std::string name = cancel_path_.filename().string();
    auto info = folder->stat(name);
    if (!info) return;

    std::expected<void, platform::safe_fs::Error> removed;
    switch (info->kind) {
        case Kind::link:
            // The link itself goes; its target is never touched.
            removed = folder->unlink_file(name);
            // A link that cannot be unlinked as a file gets a second try as a directory entry.
            if (!removed) removed = folder->remove_empty_dir(name);
            break;
        case Kind::directory:
            // Every local user can fill this folder: it goes aside at once and
            // is emptied off the service's threads, as its owner could.
            if (aside_->take(*folder, cancel_path_.parent_path(), name, stale_name(wall_now_()))) return;
            // Reached only when the move aside failed; this succeeds for an empty folder alone,
            // and a filled one goes on to the last move below.
            removed = folder->remove_empty_dir(name);
            break;
        case Kind::file:
        case Kind::other: removed = folder->unlink_file(name); break;
    }
    if (removed) return;

    auto first_error = removed.error();
    // The clock is read again, so a name that was taken at the first attempt need not block this
    // one. The removal error was kept because this move can fail as well, and the log then shows
    // both.
    if (auto moved = folder->move_into(name, *folder, stale_name(wall_now_())); moved) {
        logging::warn(kTarget, "Cancel sentinel not removable ({}), moved aside", first_error.text);
    } else {
        logging::warn(kTarget, "Could not clear the cancel sentinel: {} / {}", first_error.text, moved.error().text);
    }
}

}  // namespace corvane_service::host
