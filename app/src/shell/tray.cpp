#include "shell/tray.hpp"

#include "api_manager/app_config.hpp"
#include "common/log.hpp"
#include "lib/private_folders.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_security.hpp"
#include "platform/known_folders.hpp"
#include "shell/app_icons.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace corvane_lib::shell {
namespace {

namespace logging = corvane_common::logging;

constexpr std::string_view kLogTarget = "corvane_lib";
constexpr const char* kIndicatorId = "main";
constexpr const char* kTitle = "Corvane";
// The indicator takes a theme folder and an icon name in it.
constexpr std::string_view kIconFolderName = "tray";
constexpr const char* kIconName = "corvane-tray";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// How long an indicator may take to register with a panel that is there,
// and how many times at most it is built anew when it does not.
constexpr std::chrono::milliseconds kRegistrationGrace = std::chrono::seconds(3);
constexpr int kMostRebuilds = 3;

struct MenuEntry {
    const char* id;  // empty: a separator
    const char* text;
    bool enabled;
};

constexpr std::array<MenuEntry, 6> kMenu = {{
    {"status", "Corvane", false},
    {"toggle", "Connect", true},
    {"", "", false},
    {"show", "Show Corvane", true},
    {"", "", false},
    {"quit", "Quit", true},
}};

// The four items update_tray changes; registered once, never replaced.
struct TrayMenuItems {
    GtkWidget* status = nullptr;
    GtkWidget* toggle = nullptr;
    GtkWidget* show = nullptr;
    GtkWidget* quit = nullptr;
};

struct Tray {
    TrayMenuItems items;
    GtkMenu* menu = nullptr;
    std::string icon_folder;
    std::string title;  // the tool tip's stand-in
    AppIndicator* indicator = nullptr;
    TrayActions actions;
    guint watch = 0;  // the panel's watcher on the session bus
    guint grace = 0;  // pending check that the indicator registered
    int rebuilds = 0;
};

// Lives as long as the process; touched only on the main loop's thread.
std::optional<Tray>& installed() {
    static std::optional<Tray> tray;
    return tray;
}

// The menu travels to the panel with "_" marking a mnemonic: a literal
// underscore (a server's name) is doubled so it shows as written.
[[nodiscard]] std::string menu_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '_') out += '_';
        out += c;
    }
    return out;
}

void set_text(GtkWidget* item, std::string_view text) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(item), menu_text(text).c_str());
}

void run(const std::function<void()>& action) {
    if (action) action();
}

// Ids are compared exactly; the greyed "status" item cannot be clicked.
void on_tray_menu_event(std::string_view id) {
    auto& tray = installed();
    if (!tray) return;
    if (id == "toggle") {
        run(tray->actions.toggle);
    } else if (id == "show") {
        run(tray->actions.show);
    } else if (id == "quit") {
        run(tray->actions.quit);
    }
}

void on_item_activated(GtkMenuItem* item, gpointer) {
    // A greyed item can still be activated from outside (a panel's click
    // event); it must do nothing.
    if (!gtk_widget_is_sensitive(GTK_WIDGET(item))) return;
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "corvane-id"));
    if (id != nullptr) on_tray_menu_event(id);
}

// The indicator reads the icon from a file: the embedded picture is
// written out to the user's own application folder at every start.
[[nodiscard]] std::expected<std::filesystem::path, std::string> write_icon() {
    auto base = platform::known_folders::roaming_app_data();
    if (!base) return std::unexpected(base.error());
    const auto folder = *base / corvane_core::kAppDataFolderName / kIconFolderName;
    if (auto made = make_private_folders(folder); !made) return std::unexpected(made.error().text);
    const auto png = tray_icon_png();
    const std::string_view bytes(reinterpret_cast<const char*>(png.data()), png.size());
    auto written = platform::atomic_file::write_replacing(folder / (std::string(kIconName) + ".png"), bytes,
                                                          platform::file_security::kReadableFileMode);
    if (!written) return std::unexpected(written.error().text());
    return folder;
}

[[nodiscard]] std::expected<void, std::string> build_indicator(Tray& tray) {
    AppIndicator* indicator =
        app_indicator_new_with_path(kIndicatorId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                    tray.icon_folder.empty() ? nullptr : tray.icon_folder.c_str());
    if (indicator == nullptr) return std::unexpected(std::string("Failed to create the tray icon"));
    app_indicator_set_title(indicator, tray.title.c_str());
    app_indicator_set_menu(indicator, tray.menu);
    if (app_indicator_get_menu(indicator) != tray.menu) {
        g_object_unref(indicator);
        return std::unexpected(std::string("Failed to attach the tray menu"));
    }
    // No left click reaches an indicator: the middle click reveals instead.
    app_indicator_set_secondary_activate_target(indicator, tray.items.show);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    tray.indicator = indicator;
    return {};
}

// The indicator looks the session bus up twice at once, and when the
// panel's answer comes before its own connection it never registers (a
// fault of the library, seen on busy machines). A panel that is there and
// has no icon from us after a grace period gets a freshly built one.
gboolean on_grace_over(gpointer) {
    auto& tray = installed();
    if (!tray) return G_SOURCE_REMOVE;
    tray->grace = 0;
    gboolean connected = FALSE;
    g_object_get(tray->indicator, "connected", &connected, nullptr);
    if (connected || tray->rebuilds >= kMostRebuilds) return G_SOURCE_REMOVE;
    ++tray->rebuilds;
    logging::warn(kLogTarget, "Tray icon did not register with the panel; building it again");
    AppIndicator* old = tray->indicator;
    if (auto built = build_indicator(*tray); !built) {
        logging::warn(kLogTarget, "{}", built.error());
        return G_SOURCE_REMOVE;
    }
    // The failed registration keeps a reference of its own: disposing
    // frees the bus path for the new one.
    g_object_run_dispose(G_OBJECT(old));
    g_object_unref(old);
    tray->grace = g_timeout_add(static_cast<guint>(kRegistrationGrace.count()), on_grace_over, nullptr);
    return G_SOURCE_REMOVE;
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer) {
    auto& tray = installed();
    if (!tray || tray->grace != 0) return;
    tray->grace = g_timeout_add(static_cast<guint>(kRegistrationGrace.count()), on_grace_over, nullptr);
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer) {
    auto& tray = installed();
    if (!tray || tray->grace == 0) return;
    g_source_remove(tray->grace);
    tray->grace = 0;
}

}  // namespace

std::expected<void, std::string> install_tray(TrayActions actions) {
    auto& tray = installed();
    if (tray) return std::unexpected(std::string("The tray is already installed"));

    GtkWidget* menu = gtk_menu_new();
    if (menu == nullptr) return std::unexpected(std::string("Failed to create the tray menu"));
    g_object_ref_sink(menu);  // ours for good; each indicator holds it too
    TrayMenuItems items;
    for (const auto& entry : kMenu) {
        const std::string_view id = entry.id;
        GtkWidget* item =
            id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_mnemonic(menu_text(entry.text).c_str());
        if (item == nullptr) return std::unexpected(fmt::format("Failed to create the tray menu item {}", id));
        if (!id.empty()) {
            g_object_set_data(G_OBJECT(item), "corvane-id", const_cast<char*>(entry.id));
            gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
            g_signal_connect(item, "activate", G_CALLBACK(on_item_activated), nullptr);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        if (id == "status") items.status = item;
        if (id == "toggle") items.toggle = item;
        if (id == "show") items.show = item;
        if (id == "quit") items.quit = item;
    }
    gtk_widget_show_all(menu);

    auto folder = write_icon();
    if (!folder) logging::warn(kLogTarget, "Failed to write the tray icon: {}", folder.error());
    Tray made{items, GTK_MENU(menu), folder ? folder->string() : std::string(), kTitle, nullptr, std::move(actions)};
    if (auto built = build_indicator(made); !built) return std::unexpected(built.error());
    tray.emplace(std::move(made));
    tray->watch = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                   on_watcher_vanished, nullptr, nullptr);
    return {};
}

void update_tray(const commands::TrayLabels& labels) {
    auto& tray = installed();
    if (!tray) return;
    const auto cut = commands::cut_to_limits(labels);
    const auto& items = tray->items;
    set_text(items.status, cut.status);
    set_text(items.toggle, cut.toggle);
    gtk_widget_set_sensitive(items.toggle, cut.toggle_enabled ? TRUE : FALSE);
    set_text(items.show, cut.show);
    set_text(items.quit, cut.quit);
    tray->title = cut.tooltip;
    app_indicator_set_title(tray->indicator, tray->title.c_str());
}

}  // namespace corvane_lib::shell
