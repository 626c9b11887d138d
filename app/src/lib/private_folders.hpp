#pragma once
// Per-user folders the application makes for itself (its log folder, the
// session's autostart folder): private from the moment they exist.

#include "platform/safe_fs.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>

namespace corvane_lib {

inline constexpr std::uint32_t kPrivateFolderMode = 0700;

// `folder` and each missing parent, made with mode 0700; folders already
// there are left as they are. The first failure ends it.
[[nodiscard]] std::expected<void, platform::safe_fs::Error> make_private_folders(const std::filesystem::path& folder);

}  // namespace corvane_lib
