#pragma once
// The per-user known folders: roaming application data (RoamingAppData on
// Windows) and local application data (LocalAppData). On the host they are
// the XDG data and state folders.

#include <expected>
#include <filesystem>
#include <string>

namespace platform::known_folders {

// $XDG_DATA_HOME, else $HOME/.local/share. Fails with a text ending in
// "cannot be obtained" when neither variable gives an absolute path.
std::expected<std::filesystem::path, std::string> roaming_app_data();

// $XDG_STATE_HOME, else $HOME/.local/state; fails like roaming_app_data.
std::expected<std::filesystem::path, std::string> local_app_data();

}  // namespace platform::known_folders
