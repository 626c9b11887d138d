#pragma once
// Start at logon: the session's autostart entry `Corvane.desktop`, which
// starts the running program with --hidden. The entry's existence is the
// setting; nothing else keeps a copy of it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_lib {

inline constexpr std::string_view kAutostartFolderName = "autostart";
inline constexpr std::string_view kAutostartEntryName = "Corvane.desktop";

// `autostart/Corvane.desktop` in the user's configuration folder; none when
// that folder cannot be obtained.
[[nodiscard]] std::optional<std::filesystem::path> autostart_entry_path();

// The entry's text for a program path: its Exec line holds the path quoted
// as desktop entries require, then --hidden.
[[nodiscard]] std::string autostart_entry(std::string_view program_path);

// On exactly when an entry is there, whatever it holds; any failure reads as off.
[[nodiscard]] bool autostart_enabled();
// Writes the entry for the running program (replacing whatever is there) or
// removes it; removing one that is not there succeeds. The failure is the
// system's text, "{message} (os error {code})".
[[nodiscard]] std::expected<void, std::string> set_autostart_enabled(bool enabled);

}  // namespace corvane_lib
