#pragma once
// The tray icon "main" and its menu: status (greyed), toggle, show and quit.
// The icon is a StatusNotifierItem of our own on the session bus, its menu
// exported over the dbusmenu protocol: a panel calls Activate on a left
// click and shows the menu on a right click. Main loop's thread only.

#include "commands/tray_labels.hpp"

#include <expected>
#include <functional>
#include <string>

namespace corvane_lib::shell {

// What the menu items do; each runs on the main loop's thread. `show` is
// also what a click on the icon itself does.
struct TrayActions {
    std::function<void()> toggle, show, quit;
};

// Builds and exports the menu, then puts the icon on the session bus and
// registers it with every panel's watcher that comes and goes. Once, after
// GTK is initialised; a failure to build the menu ends the set-up. Without
// a session bus or a panel there is simply no icon.
[[nodiscard]] std::expected<void, std::string> install_tray(TrayActions actions);

// New texts (cut to their limits again here), the toggle's enabled state
// and the tool tip. Nothing before install_tray.
void update_tray(const commands::TrayLabels& labels);

}  // namespace corvane_lib::shell
