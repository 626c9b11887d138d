#pragma once
// The system's way of opening a link: the desktop's URL handler started
// detached with the URL as its one argument (never through a shell).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace corvane_lib::commands {

inline constexpr std::chrono::milliseconds kOpenerExitWindow = std::chrono::seconds(2);
inline constexpr const char* kUrlHandler = "xdg-open";

// Fails with the start's errno, or with the handler's exit status when it
// ends unsuccessfully within `window`; a handler still running then counts
// as started and is reaped in the background.
[[nodiscard]] std::expected<void, uint64_t> open_with_handler(const std::filesystem::path& handler,
                                                              const std::string& url,
                                                              std::chrono::milliseconds window = kOpenerExitWindow);

}  // namespace corvane_lib::commands
