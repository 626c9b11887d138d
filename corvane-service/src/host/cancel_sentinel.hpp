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
#include <atomic>
#include <filesystem>
#include <memory>

namespace corvane_service::tunnel {
class VpnHandler;
}

namespace corvane_service::host {


// Shared by the tunnel state and the pipe connections; the only state
// touched without the tunnel-state lock.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class CancelSentinel {
public:
    // True when a cancel was requested: the flag is raised, or a plain
    // cancel file was there (it is deleted and the flag raised). A folder
    // or a link of that name is cleared and cancels nothing.
    static bool check(tunnel::VpnHandler& handler);
    // Removes whatever is at `cancel_path`, or moves it to "stale-{}" in the
    // same folder when it cannot be removed. Never fails.
    static void clear(const std::filesystem::path& cancel_path);
};

}  // namespace corvane_service::host
