#pragma once
// The cancel sentinel: the application writes the file `cancel` in the
// data folder's `control` folder to abort a connect under way.

#include <atomic>
#include <filesystem>
#include <memory>

// Shared by the tunnel state and the pipe connections; the only state
// touched without the tunnel-state lock.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class CancelSentinel {
public:
    // Removes whatever is at `cancel_path` without following links.
    static void clear(const std::filesystem::path& cancel_path);
};
