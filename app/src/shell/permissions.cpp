#include "shell/permissions.hpp"

#include <algorithm>
#include <array>

namespace corvane_lib::shell {
namespace {

// Sorted, for the binary search.
constexpr auto kGranted = std::to_array<std::string_view>({
    "shell.app.bundle_type",
    "shell.app.identifier",
    "shell.app.register_listener",
    "shell.app.remove_listener",
    "shell.app.shell_version",
    "shell.app.version",
    "shell.event.emit",
    "shell.event.emit_to",
    "shell.event.listen",
    "shell.event.unlisten",
    "shell.image.from_bytes",
    "shell.image.from_path",
    "shell.image.new",
    "shell.image.rgba",
    "shell.image.size",
    "shell.menu.append",
    "shell.menu.create_default",
    "shell.menu.insert",
    "shell.menu.is_checked",
    "shell.menu.is_enabled",
    "shell.menu.items",
    "shell.menu.popup",
    "shell.menu.prepend",
    "shell.menu.remove",
    "shell.menu.remove_at",
    "shell.menu.set_accelerator",
    "shell.menu.set_as_app_menu",
    "shell.menu.set_as_help_menu",
    "shell.menu.set_as_window_menu",
    "shell.menu.set_checked",
    "shell.menu.set_enabled",
    "shell.menu.set_icon",
    "shell.menu.set_text",
    "shell.menu.text",
    "shell.path.basename",
    "shell.path.dirname",
    "shell.path.extname",
    "shell.path.is_absolute",
    "shell.path.join",
    "shell.path.normalize",
    "shell.path.resolve",
    "shell.path.resolve_directory",
    "shell.resources.close",
    "shell.tray.get_by_id",
    "shell.tray.remove_by_id",
    "shell.tray.set_icon",
    "shell.tray.set_icon_as_template",
    "shell.tray.set_menu",
    "shell.tray.set_show_menu_on_left_click",
    "shell.tray.set_temp_dir_path",
    "shell.tray.set_title",
    "shell.tray.set_tooltip",
    "shell.tray.set_visible",
    "shell.webview.list",
    "shell.webview.position",
    "shell.webview.size",
    "shell.webview.toggle_devtools",
    "shell.window.available_monitors",
    "shell.window.close",
    "shell.window.current_monitor",
    "shell.window.cursor_position",
    "shell.window.inner_position",
    "shell.window.inner_size",
    "shell.window.is_always_on_top",
    "shell.window.is_closable",
    "shell.window.is_decorated",
    "shell.window.is_enabled",
    "shell.window.is_focused",
    "shell.window.is_fullscreen",
    "shell.window.is_maximizable",
    "shell.window.is_maximized",
    "shell.window.is_minimizable",
    "shell.window.is_minimized",
    "shell.window.is_resizable",
    "shell.window.is_visible",
    "shell.window.list",
    "shell.window.minimize",
    "shell.window.monitor_from_point",
    "shell.window.outer_position",
    "shell.window.outer_size",
    "shell.window.primary_monitor",
    "shell.window.scale_factor",
    "shell.window.set_focus",
    "shell.window.show",
    "shell.window.start_dragging",
    "shell.window.theme",
    "shell.window.title",
    "shell.window.toggle_maximize",
});

static_assert(std::is_sorted(kGranted.begin(), kGranted.end()));

}  // namespace

bool is_builtin(std::string_view name) { return name.starts_with(kBuiltinPrefix); }

bool is_granted(std::string_view builtin) { return std::binary_search(kGranted.begin(), kGranted.end(), builtin); }

}  // namespace corvane_lib::shell
