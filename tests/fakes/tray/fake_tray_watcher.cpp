#include "fakes/tray/fake_tray_watcher.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

namespace fake_tray {
namespace detail {

struct WatcherState {
    std::chrono::milliseconds limit{0};
    GMainContext* context = nullptr;

    mutable std::mutex mutex;
    std::condition_variable changed;
    bool started = false;  // the thread got as far as it could
    bool owned = false;    // and owns the name
    std::string error;
    GDBusConnection* connection = nullptr;  // set before `started`, then only read
    // Registered icons: bus name and object path, and the text each gave.
    std::vector<std::pair<std::string, std::string>> items;
    std::vector<std::string> services;
    // Signals of the icons' interface seen so far, by name.
    std::map<std::string, int> signals;
};

}  // namespace detail
namespace {

using detail::WatcherState;

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kDefaultItemPath = "/StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" name="service" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s" name="service"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s" name="service"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

std::string take_message(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

void on_method_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* state = static_cast<WatcherState*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        // An icon gives its object path (its bus name is the sender's) or
        // a bus name of its own with the protocol's default path.
        std::pair<std::string, std::string> item = service[0] == '/'
                                                       ? std::pair<std::string, std::string>(sender, service)
                                                       : std::pair<std::string, std::string>(service, kDefaultItemPath);
        const std::string registered = item.first + item.second;
        {
            std::lock_guard lock(state->mutex);
            state->items.push_back(std::move(item));
            state->services.emplace_back(service);
        }
        state->changed.notify_all();
        g_dbus_method_invocation_return_value(invocation, nullptr);
        g_dbus_connection_emit_signal(connection, nullptr, kWatcherPath, kWatcherName, "StatusNotifierItemRegistered",
                                      g_variant_new("(s)", registered.c_str()), nullptr);
        return;
    }
    if (g_strcmp0(method, "RegisterStatusNotifierHost") == 0) {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer data) {
    auto* state = static_cast<WatcherState*>(data);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    std::lock_guard lock(state->mutex);
    for (const auto& [bus, path] : state->items) g_variant_builder_add(&names, "s", (bus + path).c_str());
    return g_variant_builder_end(&names);
}

const GDBusInterfaceVTable kVtable = {on_method_call, on_get_property, nullptr, {}};

void on_item_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant*,
                    gpointer data) {
    auto* state = static_cast<WatcherState*>(data);
    {
        std::lock_guard lock(state->mutex);
        ++state->signals[name];
    }
    state->changed.notify_all();
}

void serve(WatcherState* state) {
    g_main_context_push_thread_default(state->context);
    GError* error = nullptr;
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint registration = 0;
    std::string failure;
    bool owned = false;
    const int timeout_ms = static_cast<int>(state->limit.count());

    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) failure = "no session bus: " + take_message(error);
    if (failure.empty()) {
        connection = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (connection == nullptr) failure = "cannot connect to the session bus: " + take_message(error);
    }
    g_free(address);
    if (failure.empty()) {
        node = g_dbus_node_info_new_for_xml(kWatcherXml, &error);
        if (node == nullptr) failure = take_message(error);
    }
    guint subscription = 0;
    if (failure.empty())
        subscription =
            g_dbus_connection_signal_subscribe(connection, nullptr, kItemInterface, nullptr, nullptr, nullptr,
                                               G_DBUS_SIGNAL_FLAGS_NONE, on_item_signal, state, nullptr);
    if (failure.empty()) {
        registration = g_dbus_connection_register_object(connection, kWatcherPath, node->interfaces[0], &kVtable, state,
                                                         nullptr, &error);
        if (registration == 0) failure = take_message(error);
    }
    if (failure.empty()) {
        GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", kWatcherName, kDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms,
            nullptr, &error);
        if (reply == nullptr) {
            failure = "RequestName failed: " + take_message(error);
        } else {
            guint32 result = 0;
            g_variant_get(reply, "(u)", &result);
            g_variant_unref(reply);
            owned = result == kPrimaryOwner;
            if (!owned) failure = std::string(kWatcherName) + " is owned by someone else";
        }
    }
    {
        std::lock_guard lock(state->mutex);
        state->started = true;
        state->owned = owned;
        state->error = failure;
        state->connection = connection;
    }
    state->changed.notify_all();

    if (owned) {
        GMainLoop* loop = g_main_loop_new(state->context, FALSE);
        // The destructor's quit arrives as a source of this context.
        g_object_set_data(G_OBJECT(connection), "fake-tray-loop", loop);
        g_main_loop_run(loop);
        g_main_loop_unref(loop);
    }
    if (subscription != 0) g_dbus_connection_signal_unsubscribe(connection, subscription);
    if (registration != 0) g_dbus_connection_unregister_object(connection, registration);
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (connection != nullptr) g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_main_context_pop_thread_default(state->context);
}

gboolean quit_loop(gpointer data) {
    auto* connection = static_cast<GDBusConnection*>(data);
    if (auto* loop = static_cast<GMainLoop*>(g_object_get_data(G_OBJECT(connection), "fake-tray-loop")))
        g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

// One call to the icon's process, bounded by the watcher's limit.
std::expected<GVariant*, std::string> call(const WatcherState& state, const std::string& bus, const std::string& path,
                                           const char* interface, const char* method, GVariant* parameters,
                                           const GVariantType* reply_type) {
    if (state.connection == nullptr) {
        if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
        return std::unexpected(std::string("the watcher is not on the bus: ") + state.error);
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(state.connection, bus.c_str(), path.c_str(), interface, method,
                                                  parameters, reply_type, G_DBUS_CALL_FLAGS_NONE,
                                                  static_cast<int>(state.limit.count()), nullptr, &error);
    if (reply == nullptr) return std::unexpected(std::string(method) + " failed: " + take_message(error));
    return reply;
}

std::expected<std::pair<std::string, std::string>, std::string> first_item(const WatcherState& state) {
    std::lock_guard lock(state.mutex);
    if (state.items.empty()) return std::unexpected(std::string("no icon has registered"));
    return state.items.front();
}

// As a panel shows it: "_" marks the next character as the mnemonic, "__"
// is a literal underscore.
std::string shown_label(std::string_view label) {
    std::string out;
    for (size_t i = 0; i < label.size(); ++i) {
        if (label[i] == '_') {
            if (i + 1 < label.size() && label[i + 1] == '_') out += '_';
            if (i + 1 < label.size()) ++i;
            if (label[i] != '_') out += label[i];
            continue;
        }
        out += label[i];
    }
    return out;
}

std::vector<Pixmap> pixmaps_of(GVariant* array) {
    std::vector<Pixmap> out;
    const gsize count = g_variant_n_children(array);
    for (gsize i = 0; i < count; ++i) {
        Pixmap pixmap;
        GVariant* bytes = nullptr;
        g_variant_get_child(array, i, "(ii@ay)", &pixmap.width, &pixmap.height, &bytes);
        gsize size = 0;
        const void* data = g_variant_get_fixed_array(bytes, &size, 1);
        pixmap.argb.assign(static_cast<const char*>(data), size);
        g_variant_unref(bytes);
        out.push_back(std::move(pixmap));
    }
    return out;
}

std::string text_of(GVariant* properties, const char* key) {
    const gchar* value = nullptr;
    if (g_variant_lookup(properties, key, "&s", &value) || g_variant_lookup(properties, key, "&o", &value))
        return value;
    return {};
}

}  // namespace

FakeTrayWatcher::FakeTrayWatcher(std::chrono::milliseconds limit) : state_(new WatcherState) {
    state_->limit = limit;
    state_->context = g_main_context_new();
    thread_ = std::thread(serve, state_);
    std::unique_lock lock(state_->mutex);
    // The thread's own bus calls are bounded by the same limit.
    state_->changed.wait(lock, [this] { return state_->started; });
}

FakeTrayWatcher::~FakeTrayWatcher() {
    GDBusConnection* connection = nullptr;
    {
        std::lock_guard lock(state_->mutex);
        connection = state_->connection;
    }
    if (connection != nullptr) {
        GSource* source = g_idle_source_new();
        g_source_set_callback(source, quit_loop, connection, nullptr);
        g_source_attach(source, state_->context);
        g_source_unref(source);
    }
    thread_.join();
    if (connection != nullptr) g_object_unref(connection);
    g_main_context_unref(state_->context);
    delete state_;
}

bool FakeTrayWatcher::ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->owned;
}

std::string FakeTrayWatcher::error() const {
    std::lock_guard lock(state_->mutex);
    return state_->error;
}

bool FakeTrayWatcher::wait_for_item(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [this] { return !state_->items.empty(); });
}

std::expected<ItemProperties, std::string> FakeTrayWatcher::item() const {
    auto where = first_item(*state_);
    if (!where) return std::unexpected(where.error());
    auto reply = call(*state_, where->first, where->second, "org.freedesktop.DBus.Properties", "GetAll",
                      g_variant_new("(s)", kItemInterface), G_VARIANT_TYPE("(a{sv})"));
    if (!reply) return std::unexpected(reply.error());
    GVariant* properties = g_variant_get_child_value(*reply, 0);
    ItemProperties out;
    out.id = text_of(properties, "Id");
    out.category = text_of(properties, "Category");
    out.title = text_of(properties, "Title");
    out.status = text_of(properties, "Status");
    out.icon_name = text_of(properties, "IconName");
    out.menu_path = text_of(properties, "Menu");
    gboolean is_menu = FALSE;
    if (g_variant_lookup(properties, "ItemIsMenu", "b", &is_menu)) out.item_is_menu = is_menu != FALSE;
    if (GVariant* pixmaps = g_variant_lookup_value(properties, "IconPixmap", G_VARIANT_TYPE("a(iiay)"))) {
        out.pixmaps = pixmaps_of(pixmaps);
        g_variant_unref(pixmaps);
    }
    if (GVariant* tip = g_variant_lookup_value(properties, "ToolTip", G_VARIANT_TYPE("(sa(iiay)ss)"))) {
        const gchar* icon = nullptr;
        const gchar* title = nullptr;
        const gchar* description = nullptr;
        GVariant* pixmaps = nullptr;
        g_variant_get(tip, "(&s@a(iiay)&s&s)", &icon, &pixmaps, &title, &description);
        out.tooltip = ToolTip{icon, pixmaps_of(pixmaps), title, description};
        g_variant_unref(pixmaps);
        g_variant_unref(tip);
    }
    g_variant_unref(properties);
    g_variant_unref(*reply);
    return out;
}

std::expected<std::vector<MenuEntry>, std::string> FakeTrayWatcher::menu() const {
    auto where = first_item(*state_);
    if (!where) return std::unexpected(where.error());
    auto properties = item();
    if (!properties) return std::unexpected(properties.error());
    if (properties->menu_path.empty()) return std::unexpected(std::string("the icon has no menu"));
    auto reply = call(*state_, where->first, properties->menu_path, kMenuInterface, "GetLayout",
                      g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"));
    if (!reply) return std::unexpected(reply.error());
    GVariant* root = g_variant_get_child_value(*reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    std::vector<MenuEntry> entries;
    const gsize count = g_variant_n_children(children);
    for (gsize i = 0; i < count; ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        MenuEntry entry;
        GVariant* props = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &entry.id, &props, nullptr);
        entry.label = shown_label(text_of(props, "label"));
        gboolean flag = TRUE;
        if (g_variant_lookup(props, "enabled", "b", &flag)) entry.enabled = flag != FALSE;
        flag = TRUE;
        if (g_variant_lookup(props, "visible", "b", &flag)) entry.visible = flag != FALSE;
        entry.separator = text_of(props, "type") == "separator";
        entries.push_back(std::move(entry));
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(*reply);
    return entries;
}

std::expected<void, std::string> FakeTrayWatcher::click(int32_t id) const {
    auto where = first_item(*state_);
    if (!where) return std::unexpected(where.error());
    auto properties = item();
    if (!properties) return std::unexpected(properties.error());
    auto reply = call(*state_, where->first, properties->menu_path, kMenuInterface, "Event",
                      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (!reply) return std::unexpected(reply.error());
    g_variant_unref(*reply);
    return {};
}

std::expected<void, std::string> FakeTrayWatcher::click(std::string_view label) const {
    auto entries = menu();
    if (!entries) return std::unexpected(entries.error());
    for (const auto& entry : *entries)
        if (!entry.separator && entry.label == label) return click(entry.id);
    return std::unexpected("no menu entry labelled " + std::string(label));
}

std::expected<void, std::string> FakeTrayWatcher::activate(const char* method) const {
    auto where = first_item(*state_);
    if (!where) return std::unexpected(where.error());
    auto reply =
        call(*state_, where->first, where->second, kItemInterface, method, g_variant_new("(ii)", 0, 0), nullptr);
    if (!reply) return std::unexpected(reply.error());
    g_variant_unref(*reply);
    return {};
}

std::expected<void, std::string> FakeTrayWatcher::activate() const { return activate("Activate"); }

std::expected<void, std::string> FakeTrayWatcher::secondary_activate() const { return activate("SecondaryActivate"); }

std::vector<std::string> FakeTrayWatcher::registrations() const {
    std::lock_guard lock(state_->mutex);
    return state_->services;
}

bool FakeTrayWatcher::wait_for_signal(const std::string& name, int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->signals[name] >= count; });
}

}  // namespace fake_tray
