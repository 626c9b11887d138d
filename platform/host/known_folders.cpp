#include "platform/known_folders.hpp"

#include "platform/utf8.hpp"

#include <cstdlib>

namespace platform::known_folders {
namespace {

constexpr const char* kProgramDataVariable = "ProgramData";
constexpr std::string_view kDefaultProgramData = "/var/lib";

// The XDG rule: a variable that is unset, empty or not absolute is ignored.
[[nodiscard]] std::expected<std::filesystem::path, std::string> xdg_folder(const char* variable,
                                                                           std::string_view fallback,
                                                                           std::string_view what) {
    if (const char* v = std::getenv(variable); v != nullptr && v[0] == '/') return std::filesystem::path(v);
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return std::filesystem::path(home) / fallback;
    }
    return std::unexpected(std::string(what) + " cannot be obtained");
}

}  // namespace

std::expected<std::filesystem::path, std::string> roaming_app_data() {
    return xdg_folder("XDG_DATA_HOME", ".local/share", "the roaming application-data folder");
}

std::expected<std::filesystem::path, std::string> local_app_data() {
    return xdg_folder("XDG_STATE_HOME", ".local/state", "the local application-data folder");
}

std::expected<std::filesystem::path, std::string> user_config() {
    return xdg_folder("XDG_CONFIG_HOME", ".config", "the user's configuration folder");
}

std::filesystem::path program_data() {
    const char* value = std::getenv(kProgramDataVariable);
    if (value == nullptr || !utf8::is_valid(value)) return std::filesystem::path(kDefaultProgramData);
    return std::filesystem::path(value);
}

std::filesystem::path service_data_dir() { return program_data() / kServiceDataFolderName; }

}  // namespace platform::known_folders
