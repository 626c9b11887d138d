#pragma once
// The texts the front end keeps on the tray menu and icon.

#include <string>

namespace corvane_lib::commands {

struct TrayLabels {
    std::string status;
    std::string toggle;
    bool toggle_enabled = true;
    std::string show;
    std::string quit;
    std::string tooltip;
};

}  // namespace corvane_lib::commands
