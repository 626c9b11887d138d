#include "shell/tray.hpp"

#include "common/log.hpp"
#include "platform/process.hpp"
#include "shell/app_context.hpp"
#include "shell/app_icons.hpp"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane_lib::shell {
namespace {

namespace logging = corvane_common::logging;

constexpr std::string_view kLogTarget = "corvane_lib";
constexpr const char* kTitle = "Corvane";
constexpr const char* kCategory = "ApplicationStatus";
constexpr const char* kStatus = "Active";
// One icon per process: the protocol's name with our id and the number 1.
constexpr std::string_view kBusNamePattern = "org.kde.StatusNotifierItem-{}-1";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// A panel that does not answer its registration call in this time gets no
// icon until it appears again.
constexpr std::chrono::milliseconds kRegisterLimit = std::chrono::seconds(5);

constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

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
    DbusmenuMenuitem* status = nullptr;
    DbusmenuMenuitem* toggle = nullptr;
    DbusmenuMenuitem* show = nullptr;
    DbusmenuMenuitem* quit = nullptr;
};

struct Tray {
    TrayMenuItems items;
    DbusmenuMenuitem* root = nullptr;
    DbusmenuServer* menu = nullptr;
    TrayActions actions;
    std::string id;
    std::string tooltip;
    std::string bus_name;
    GVariant* pixmaps = nullptr;  // a(iiay), ours for good
    GDBusNodeInfo* node = nullptr;
    GDBusConnection* connection = nullptr;  // once the bus is there
    guint owner = 0;                        // our name on the bus
    guint watch = 0;                        // the panel's watcher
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

void set_text(DbusmenuMenuitem* item, std::string_view text) {
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, menu_text(text).c_str());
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

void on_item_activated(DbusmenuMenuitem* item, guint, gpointer) {
    // Any program on the bus can send a click for a greyed item; it must do
    // nothing.
    if (!dbusmenu_menuitem_property_get_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED)) return;
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "corvane-id"));
    if (id != nullptr) on_tray_menu_event(id);
}

// The protocol's picture: width, height and ARGB32 pixels in network byte
// order, row after row.
[[nodiscard]] std::expected<GVariant*, std::string> pixmap_of(std::span<const unsigned char> png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return std::unexpected(std::string("no PNG loader"));
    GError* error = nullptr;
    const bool read = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) != FALSE &&
                      gdk_pixbuf_loader_close(loader, &error) != FALSE;
    if (!read) {
        std::string text = error != nullptr ? error->message : "unreadable PNG";
        g_clear_error(&error);
        g_object_unref(loader);
        return std::unexpected(text);
    }
    GdkPixbuf* picture = gdk_pixbuf_loader_get_pixbuf(loader);
    if (picture == nullptr || gdk_pixbuf_get_colorspace(picture) != GDK_COLORSPACE_RGB ||
        gdk_pixbuf_get_bits_per_sample(picture) != 8) {
        g_object_unref(loader);
        return std::unexpected(std::string("not an 8-bit RGB picture"));
    }
    const int width = gdk_pixbuf_get_width(picture);
    const int height = gdk_pixbuf_get_height(picture);
    const int stride = gdk_pixbuf_get_rowstride(picture);
    const int channels = gdk_pixbuf_get_n_channels(picture);
    const bool alpha = gdk_pixbuf_get_has_alpha(picture) != FALSE;
    const guchar* pixels = gdk_pixbuf_read_pixels(picture);
    std::string argb;
    argb.reserve(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    for (int y = 0; y < height; ++y) {
        const guchar* row = pixels + static_cast<ptrdiff_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            const guchar* p = row + static_cast<ptrdiff_t>(x) * channels;
            argb += static_cast<char>(alpha ? p[3] : 0xff);
            argb += static_cast<char>(p[0]);
            argb += static_cast<char>(p[1]);
            argb += static_cast<char>(p[2]);
        }
    }
    g_object_unref(loader);
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    return g_variant_new("(ii@ay)", width, height, bytes);
}

// The embedded 128 and 256 px pictures; the panel picks the size it shows.
[[nodiscard]] GVariant* icon_pixmaps() {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    for (const auto png : {tray_icon_png(), window_icon_png()}) {
        auto pixmap = pixmap_of(png);
        if (pixmap) {
            g_variant_builder_add_value(&builder, *pixmap);
        } else {
            logging::warn(kLogTarget, "Failed to read a tray icon picture: {}", pixmap.error());
        }
    }
    return g_variant_ref_sink(g_variant_builder_end(&builder));
}

[[nodiscard]] GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError** error, gpointer) {
    auto& tray = installed();
    const std::string_view name = property;
    if (!tray) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "The tray is gone");
        return nullptr;
    }
    if (name == "Category") return g_variant_new_string(kCategory);
    if (name == "Id") return g_variant_new_string(tray->id.c_str());
    if (name == "Title") return g_variant_new_string(kTitle);
    if (name == "Status") return g_variant_new_string(kStatus);
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return g_variant_ref(tray->pixmaps);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return no_pixmaps();
    if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName")
        return g_variant_new_string("");
    if (name == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), tray->tooltip.c_str(), "");
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
    return nullptr;
}

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                    GDBusMethodInvocation* invocation, gpointer) {
    const std::string_view name = method;
    // The panel shows the exported menu itself; the icon's own clicks,
    // left or middle, reveal the window.
    const bool reveal = name == "Activate" || name == "SecondaryActivate";
    if (reveal || name == "ContextMenu" || name == "Scroll") {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        auto& tray = installed();
        if (reveal && tray) run(tray->actions.show);
        return;
    }
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
}

constexpr GDBusInterfaceVTable kItemVTable = {on_method_call, on_get_property, nullptr, {}};

void on_registered(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
        logging::warn(kLogTarget, "The panel refused the tray icon: {}", error != nullptr ? error->message : "");
        g_clear_error(&error);
        return;
    }
    g_variant_unref(reply);
}

// A panel started after us, or started again, brings a watcher of its own:
// each one that appears is told about the icon.
void on_watcher_appeared(GDBusConnection* connection, const gchar*, const gchar* owner, gpointer) {
    auto& tray = installed();
    if (!tray) return;
    g_dbus_connection_call(connection, owner, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", tray->bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           static_cast<int>(kRegisterLimit.count()), nullptr, on_registered, nullptr);
}

void on_bus_acquired(GDBusConnection* connection, const gchar*, gpointer) {
    auto& tray = installed();
    if (!tray) return;
    tray->connection = G_DBUS_CONNECTION(g_object_ref(connection));
    GError* error = nullptr;
    const guint registration = g_dbus_connection_register_object(connection, kItemPath, tray->node->interfaces[0],
                                                                 &kItemVTable, nullptr, nullptr, &error);
    if (registration == 0) {
        logging::warn(kLogTarget, "Failed to put the tray icon on the session bus: {}",
                      error != nullptr ? error->message : "");
        g_clear_error(&error);
    }
}

void on_name_acquired(GDBusConnection* connection, const gchar*, gpointer) {
    auto& tray = installed();
    if (!tray || tray->watch != 0) return;
    tray->watch = g_bus_watch_name_on_connection(connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                 on_watcher_appeared, nullptr, nullptr, nullptr);
}

void on_name_lost(GDBusConnection* connection, const gchar* name, gpointer) {
    if (connection == nullptr) {
        logging::warn(kLogTarget, "No session bus: the tray icon is not shown");
    } else {
        logging::warn(kLogTarget, "The bus name {} is taken: the tray icon is not shown", name);
    }
    auto& tray = installed();
    if (tray && tray->watch != 0) {
        g_bus_unwatch_name(tray->watch);
        tray->watch = 0;
    }
}

[[nodiscard]] std::expected<void, std::string> build_menu(Tray& tray) {
    tray.root = dbusmenu_menuitem_new();
    if (tray.root == nullptr) return std::unexpected(std::string("Failed to create the tray menu"));
    for (const auto& entry : kMenu) {
        const std::string_view id = entry.id;
        DbusmenuMenuitem* item = dbusmenu_menuitem_new();
        if (item == nullptr) return std::unexpected(fmt::format("Failed to create the tray menu item {}", id));
        if (id.empty()) {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
        } else {
            set_text(item, entry.text);
            dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled ? TRUE : FALSE);
            g_object_set_data(G_OBJECT(item), "corvane-id", const_cast<char*>(entry.id));
            g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated), nullptr);
        }
        const bool appended = dbusmenu_menuitem_child_append(tray.root, item) != FALSE;
        g_object_unref(item);  // the root holds it
        if (!appended) return std::unexpected(fmt::format("Failed to add the tray menu item {}", id));
        if (id == "status") tray.items.status = item;
        if (id == "toggle") tray.items.toggle = item;
        if (id == "show") tray.items.show = item;
        if (id == "quit") tray.items.quit = item;
    }
    tray.menu = dbusmenu_server_new(kMenuPath);
    if (tray.menu == nullptr) return std::unexpected(std::string("Failed to create the tray menu"));
    dbusmenu_server_set_root(tray.menu, tray.root);
    return {};
}

}  // namespace

std::expected<void, std::string> install_tray(TrayActions actions) {
    auto& tray = installed();
    if (tray) return std::unexpected(std::string("The tray is already installed"));
    auto context = build_app_context();
    if (!context) return std::unexpected(context.error());

    Tray made;
    made.actions = std::move(actions);
    made.id = context->tray_id;
    made.tooltip = commands::cut_to_scalars(context->tray_tooltip, commands::kTooltipLimit);
    made.bus_name = fmt::format(fmt::runtime(kBusNamePattern), platform::process::current_process_id());
    GError* error = nullptr;
    made.node = g_dbus_node_info_new_for_xml(kItemXml, &error);
    if (made.node == nullptr) {
        std::string text = error != nullptr ? error->message : "";
        g_clear_error(&error);
        return std::unexpected("Failed to describe the tray icon: " + text);
    }
    // The menu goes on the bus first, so a panel that sees the icon finds
    // its menu there too.
    if (auto built = build_menu(made); !built) return std::unexpected(built.error());
    made.pixmaps = icon_pixmaps();
    tray.emplace(std::move(made));
    tray->owner = g_bus_own_name(G_BUS_TYPE_SESSION, tray->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                 on_bus_acquired, on_name_acquired, on_name_lost, nullptr, nullptr);
    return {};
}

void update_tray(const commands::TrayLabels& labels) {
    auto& tray = installed();
    if (!tray) return;
    const auto cut = commands::cut_to_limits(labels);
    const auto& items = tray->items;
    set_text(items.status, cut.status);
    set_text(items.toggle, cut.toggle);
    dbusmenu_menuitem_property_set_bool(items.toggle, DBUSMENU_MENUITEM_PROP_ENABLED,
                                        cut.toggle_enabled ? TRUE : FALSE);
    set_text(items.show, cut.show);
    set_text(items.quit, cut.quit);
    if (cut.tooltip == tray->tooltip) return;
    tray->tooltip = cut.tooltip;
    if (tray->connection != nullptr)
        g_dbus_connection_emit_signal(tray->connection, nullptr, kItemPath, kItemInterface, "NewToolTip", nullptr,
                                      nullptr);
}

}  // namespace corvane_lib::shell
