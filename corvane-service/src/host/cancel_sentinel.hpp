#pragma once
// The cancel sentinel: the application writes the file `cancel` in the
// data folder's `control` folder to abort a connect under way (the pipe
// serves nobody else while a connect runs).
//
// Hazard: `control` is writable by every local user and the service walks
// into it as root. Every step here works on the open `control` folder and
// one name, never following or descending a link, so an entry swapped for
// a link cannot make the service delete or move anything elsewhere.

#include "common_names.hpp"
#include "host/aside_folder.hpp"
#include "platform/clock.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace corvane_service::host {

// Shared by the tunnel state and the pipe connections; the only state
// touched without the tunnel-state lock.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The name in `control` for what the sentinel sets aside at `now`:
// "stale-{}" in nanoseconds since 1970 (0 before).
[[nodiscard]] std::string stale_name(std::chrono::system_clock::time_point now);

// The sentinel at one cancel path beside its flag (the tunnel state's
// `cancel_path` and `cancel_flag`).
class CancelSentinel {
public:
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    // `aside` takes a folder at the cancel path; `wall_now` names what is
    // moved aside ("stale-{}" in nanoseconds).
    CancelSentinel(std::filesystem::path cancel_path, CancelFlag flag, std::shared_ptr<AsideFolder> aside,
                   WallClock wall_now = &platform::clock::wall_now);

    // True when a cancel was requested: the flag is raised, or a plain
    // cancel file was there (it is deleted and the flag raised). A folder
    // or a link of that name is cleared and cancels nothing.
    [[nodiscard]] bool check() const;
    // Removes whatever is at the cancel path, or moves it to "stale-{}" in
    // the same folder when it cannot be removed. A folder is moved there at
    // once and removed from there off the caller's thread, with its
    // owner's rights. Never fails.
    void clear() const;

private:
    std::filesystem::path cancel_path_;
    CancelFlag flag_;
    std::shared_ptr<AsideFolder> aside_;
    WallClock wall_now_;
};

}  // namespace corvane_service::host
