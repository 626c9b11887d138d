#pragma once
// The version values of the system (ProductName, DisplayVersion and
// CurrentBuild under the Windows NT CurrentVersion key). On the host:
// NAME and VERSION_ID of os-release, and the kernel's release.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform::os_version {

inline constexpr std::string_view kOsReleasePath = "/etc/os-release";

struct Values {
    std::string product_name;     // empty when missing
    std::string display_version;  // empty when missing
    std::string current_build;    // empty when it cannot be told
};

// Fails, with the system's text, when the release file cannot be read.
[[nodiscard]] std::expected<Values, std::string> read(const std::filesystem::path& os_release = kOsReleasePath);

// One value of an os-release line as the shell would read it: quotes
// removed, backslash escapes inside double quotes resolved.
[[nodiscard]] std::string unquote_release_value(std::string_view raw);

}  // namespace platform::os_version
