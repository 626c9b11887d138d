/*
 * Creates a folder chain in two passes, first collecting what is missing from the leaf upwards,
 * then creating it from the top down.
 */
#include "lib/private_folders.hpp"

#include <cerrno>
#include <system_error>
#include <vector>

namespace corvane_lib {

std::expected<void, platform::safe_fs::Error> make_private_folders(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> missing;
    std::error_code ec;
    for (auto at = folder; !at.empty() && !std::filesystem::exists(at, ec); at = at.parent_path()) {
        missing.push_back(at);
        // The root is its own parent, so without this the walk would never end.
        if (at == at.parent_path()) break;
    }
    // Reversed because a parent must exist before its child.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        auto made = platform::safe_fs::create_folder(*it, kPrivateFolderMode);
        // Made meanwhile by someone else: as good as made here.
        if (!made && made.error().code != EEXIST) return made;
    }
    return {};
}

}  // namespace corvane_lib
