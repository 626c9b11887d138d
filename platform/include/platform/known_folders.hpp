#pragma once
// The known folders: the machine-wide program data folder (ProgramData on
// Windows) and, per user, roaming application data (RoamingAppData) and
// local application data (LocalAppData). On the host the per-user ones are
// the XDG data and state folders.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform::known_folders {

// $XDG_DATA_HOME, else $HOME/.local/share. Fails with a text ending in
// "cannot be obtained" when neither variable gives an absolute path.
[[nodiscard]] std::expected<std::filesystem::path, std::string> roaming_app_data();

// $XDG_STATE_HOME, else $HOME/.local/state; fails like roaming_app_data.
[[nodiscard]] std::expected<std::filesystem::path, std::string> local_app_data();

// The user's settings folder, where the session looks for programs to start
// at logon (the Run key's place): $XDG_CONFIG_HOME, else $HOME/.config;
// fails like roaming_app_data.
[[nodiscard]] std::expected<std::filesystem::path, std::string> user_config();

// The folder named by the variable ProgramData, read afresh at every call.
// Unset or not valid UTF-8: the system's default (C:\ProgramData on Windows,
// /var/lib here). Set but empty: the empty path, used as it stands.
[[nodiscard]] std::filesystem::path program_data();

inline constexpr std::string_view kServiceDataFolderName = "Corvane";

// The service's data folder, `Corvane` inside program_data(). The service
// and the application both derive it here, so they always agree.
[[nodiscard]] std::filesystem::path service_data_dir();

}  // namespace platform::known_folders
