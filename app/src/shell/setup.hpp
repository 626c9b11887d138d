#pragma once
// The set-up step once the main loop is ready, the start-up tasks, and the
// handlers of the window and of a second launch. All of it runs on the main
// loop's thread; what the commands ask of the window is posted there.

#include "commands/context.hpp"
#include "shell/app_context.hpp"
#include "shell/main_window.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace corvane_lib::shell {

inline constexpr std::string_view kLogTarget = "corvane_lib";
inline constexpr std::chrono::milliseconds kShowFallbackDelay = std::chrono::seconds(5);
// Emitted to the front end when the tray's "toggle" is clicked.
inline constexpr std::string_view kTrayToggleEvent = "tray-toggle";

// Runs `work` on the main loop after `delay`.
using DelayTimer = std::function<void(std::chrono::milliseconds delay, std::function<void()> work)>;
[[nodiscard]] DelayTimer main_loop_timer();

// The per-user data folder: com.corvane.app in the roaming application data.
[[nodiscard]] std::expected<std::filesystem::path, std::string> app_data_dir();

// Clears START_HIDDEN; then show, leave the minimised state, take the focus.
void reveal_main_window_now(MainWindow& window);
// A close request only hides the window. True: the event is taken care of.
bool on_main_window_event(MainWindow& window, WindowEvent event);
// A second launch, whatever its arguments, brings this instance forward.
void on_second_instance();

// After `delay`, unless started hidden or already visible: shows the window
// with a warning. The front end normally shows it long before.
void show_window_after_delay(const DelayTimer& timer, std::chrono::milliseconds delay = kShowFallbackDelay);
[[nodiscard]] asio::awaitable<void> run_domain_health_check();

// Fails with "Failed to get app data dir", or when the tray cannot be made.
[[nodiscard]] std::expected<void, std::string> setup_app(const DelayTimer& timer);

// The commands' way to the window, through the main loop.
[[nodiscard]] commands::ShellHooks make_shell_hooks();

// Ends the main loop; `run` then returns and the process ends with 0.
void quit_main_loop();

}  // namespace corvane_lib::shell
