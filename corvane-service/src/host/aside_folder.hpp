#pragma once
// Where the cancel sentinel moves a folder that a user made at the cancel
// path, of any size: to a name of its own in `control`, from which a
// thread of its own removes it in passes of bounded size, with the rights
// of the folder's owner alone. What its owner could not delete stays there,
// where the owner still reaches it. The service's own work never waits on
// it: neither the start nor the runtime thread nor the blocking pool that
// engine stops wait on removes a user's tree.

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
// Passes that each folder set aside gets: three times the largest tree
// seen (a million hard links).
inline constexpr int kAsidePassesPerTake = 64;

class AsideFolder {
public:
    struct Settings {
        std::size_t pass_entries = kAsidePassEntries;
        int passes_per_take = kAsidePassesPerTake;
        // Runs on the removing thread before each pass (tests hold it there).
        std::function<void()> before_pass;
    };
    // A new name in `control` for what is set aside there.
    using NameSource = std::function<std::string()>;

    AsideFolder();
    explicit AsideFolder(Settings settings);
    // Waits for a pass under way; the rest stays on disk.
    ~AsideFolder();
    AsideFolder(const AsideFolder&) = delete;
    AsideFolder& operator=(const AsideFolder&) = delete;

    // Moves the entry `name` of `control` (the open folder at
    // `control_path`) to `aside_name` there, never over an entry, and has it
    // removed with its owner's rights. The move's error when it failed.
    // Takes no longer than the move.
    [[nodiscard]] std::expected<void, platform::safe_fs::Error> take(const platform::safe_fs::Dir& control,
                                                                     const std::filesystem::path& control_path,
                                                                     std::string_view name,
                                                                     const std::string& aside_name);

    // Takes up, off the caller's thread, the folder `name` in the folder at
    // `parent_path` that an earlier build set aside whole: the service's own
    // folders in it go, and each entry that another user put there is moved
    // back into the folder at `control_path` under a name from `names` and
    // removed as `take` removes it.
    void take_up(const std::filesystem::path& parent_path, const std::string& name,
                 const std::filesystem::path& control_path, NameSource names);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane_service::host
