#pragma once
// The tray icon "main" and its menu: status (greyed), toggle, show and quit.
// On this desktop the icon is an AppIndicator: its title stands in for the
// tool tip, and since it has no left click, the middle click ("secondary
// activate") reveals the window as "show" does. Main loop's thread only.

#include "commands/tray_labels.hpp"

#include <expected>
#include <functional>
#include <string>

namespace corvane_lib::shell {

// What the menu items do; each runs on the main loop's thread.
struct TrayActions {
    std::function<void()> toggle, show, quit;
};

// Builds the menu, registers its items, writes the icon out for the
// indicator and attaches the menu. Once, after GTK is initialised; a
// failure to build the menu or the indicator ends the set-up.
[[nodiscard]] std::expected<void, std::string> install_tray(TrayActions actions);

// New texts (cut to their limits again here) and the toggle's enabled
// state. Nothing before install_tray.
void update_tray(const commands::TrayLabels& labels);

}  // namespace corvane_lib::shell
