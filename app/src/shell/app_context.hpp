#pragma once
// What the shell is built from: the embedded configuration document's
// window, tray and web-view settings, the embedded front end and the window
// icon. Built once at start, before the main loop runs.

#include "shell/embedded_files.hpp"

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace corvane_lib::shell {

struct WindowSettings {
    std::string title;
    int width = 0;
    int height = 0;
    bool resizable = true;
    bool decorations = true;
    bool transparent = false;
    bool center = false;
    bool visible = true;
    bool shadow = true;
};

struct AppContext {
    std::string identifier;
    WindowSettings window;
    std::string tray_id;
    std::string tray_tooltip;
    std::string csp;
    std::span<const EmbeddedFile> assets;
    // PNG bytes.
    std::string window_icon;
};

// From the document embedded in the program.
[[nodiscard]] std::expected<AppContext, std::string> build_app_context();
// From any document text, with the given front end and window icon.
[[nodiscard]] std::expected<AppContext, std::string> build_app_context(std::string_view document,
                                                                       std::span<const EmbeddedFile> assets,
                                                                       std::span<const unsigned char> icon);

}  // namespace corvane_lib::shell
