#pragma once
// Where the cancel sentinel moves a folder that a user made at the cancel
// path, of any size: into the one folder set aside in `control` (or the
// one a start set aside in the data folder, what `control` held), which a
// thread of its own empties and removes in passes of bounded size. The
// service's own work never waits on it: neither the start nor the runtime
// thread nor the blocking pool that engine stops wait on removes a user's
// tree, and however many trees come, one set-aside folder holds them.

#include "platform/safe_fs.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace corvane_service::host {

// A pass this size takes about half a second (unlinking hard links on a
// busy machine); the service's stop waits for at most the one under way.
inline constexpr std::size_t kAsidePassEntries = 50'000;
// Passes that each folder set aside earns for the whole set-aside folder:
// three times the largest tree seen (a million hard links).
inline constexpr int kAsidePassesPerTake = 64;

class AsideFolder {
public:
    struct Settings {
        std::size_t pass_entries = kAsidePassEntries;
        int passes_per_take = kAsidePassesPerTake;
        // Runs on the removing thread before each pass (tests hold it there).
        std::function<void()> before_pass;
    };

    AsideFolder();
    explicit AsideFolder(Settings settings);
    // Waits for a pass under way; the rest stays on disk.
    ~AsideFolder();
    AsideFolder(const AsideFolder&) = delete;
    AsideFolder& operator=(const AsideFolder&) = delete;

    // Moves the entry `name` of `control` (the open folder at
    // `control_path`) into the folder set aside earlier, while that one is
    // still there, or else to `aside_name` in `control`, which becomes the
    // set-aside folder; then has the set-aside folder removed. The move's
    // error when neither move worked. Takes no longer than the moves.
    [[nodiscard]] std::expected<void, platform::safe_fs::Error> take(const platform::safe_fs::Dir& control,
                                                                     const std::filesystem::path& control_path,
                                                                     std::string_view name,
                                                                     const std::string& aside_name);

    // Has the folder `name` in the folder at `parent_path` removed as the
    // set-aside folder: what a start set aside, the folder set aside before
    // included. Takes no longer than noting it.
    void adopt(const std::filesystem::path& parent_path, const std::string& name);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane_service::host
