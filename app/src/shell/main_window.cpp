#include "shell/main_window.hpp"

#include "api_manager/domain_lists.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/asset_server.hpp"
#include "shell/main_thread.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace corvane_lib::shell {
namespace {

constexpr std::size_t kMaxDroppedCalls = 64;
// Far enough left and up that no part of the window is on any screen.
constexpr int kOffScreenMargin = 1000;

MainWindow* g_main_window = nullptr;

MainWindow* self(gpointer data) { return static_cast<MainWindow*>(data); }

// One call's way back to the page. Made and answered on the main thread;
// when the last holder lets go elsewhere, the WebKit objects are still
// released on the main thread.
class ReplyHandle {
public:
    ReplyHandle(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~ReplyHandle() {
        if (reply_ == nullptr) return;
        WebKitScriptMessageReply* reply = reply_;
        JSCContext* context = context_;
        run_on_main([reply, context] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }
    ReplyHandle(const ReplyHandle&) = delete;
    ReplyHandle& operator=(const ReplyHandle&) = delete;

    void send(const std::string& answer) {
        if (reply_ == nullptr) return;
        JSCValue* value = jsc_value_new_string(context_, answer.c_str());
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(reply_);
        g_object_unref(context_);
        reply_ = nullptr;
        context_ = nullptr;
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    std::string message;
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        message = text;
        g_free(text);
    }
    self(data)->on_message(message, reply, jsc_value_get_context(value));
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view target = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        if (is_app_url(target)) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
            self(data)->observe("navigation refused");
        }
        return TRUE;
    }
    // A link that asks for a new window opens in the browser, only when the
    // product's own rule lets it; the app never opens a second view.
    webkit_policy_decision_ignore(decision);
    if (auto allowed = corvane_core::validate_open_url(target)) self(data)->open_link(std::move(*allowed));
    return TRUE;
}

// The front end is one small page of CSS and 2D canvas. Composited on the
// GPU it gains nothing visible, while its web process carries a compositor
// and GL renderer threads: tens of MB, a slower first frame, and with Mesa's
// software renderer a crash now and then. The features switched off are
// ones the page never uses.
WebKitSettings* app_page_settings(bool developer_tools) {
    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", developer_tools ? TRUE : FALSE, "javascript-can-access-clipboard", TRUE,
        "enable-html5-local-storage", TRUE, "enable-page-cache", FALSE, "enable-dns-prefetching", FALSE, "enable-webgl",
        FALSE, "enable-webaudio", FALSE, "enable-media", FALSE, "enable-mediasource", FALSE, "enable-media-stream",
        FALSE, "enable-webrtc", FALSE, "enable-encrypted-media", FALSE, "enable-html5-database", FALSE, nullptr);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    return settings;
}

}  // namespace

MainWindow* main_window() { return g_main_window; }
void set_main_window(MainWindow* window) { g_main_window = window; }

MainWindow::MainWindow(const AppContext& context, MainWindowOptions options)
    : options_(std::move(options)), settings_(context.window), icon_(context.window_icon) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(window_);
    gtk_window_set_title(win, settings_.title.c_str());
    gtk_window_set_decorated(win, settings_.decorations);
    gtk_window_set_resizable(win, settings_.resizable);
    gtk_window_set_default_size(win, settings_.width, settings_.height);
    if (settings_.transparent) {
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_)))
            gtk_widget_set_visual(window_, visual);
        gtk_widget_set_app_paintable(window_, TRUE);
    }

    WebKitWebsiteDataManager* data =
        options_.data_dir
            ? webkit_website_data_manager_new("base-data-directory", options_.data_dir->c_str(), "base-cache-directory",
                                              (*options_.data_dir + "/cache").c_str(), nullptr)
            : webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    register_app_scheme(web_context, context.assets, context.csp);

    bridge_ =
        std::make_unique<Bridge>(options_.invocation_key,
                                 WindowOps{
                                     [this] { minimize(); },
                                     [this] {
                                         if (!options_.on_event || !options_.on_event(WindowEvent::close_requested))
                                             hide();
                                     },
                                     [this] { start_dragging(); },
                                     [this] { show(); },
                                     [this] { focus(); },
                                     [this] { return is_visible(); },
                                     [this] { return is_minimized(); },
                                 },
                                 [this](Invocation invocation) {
                                     observe("invoked " + invocation.name);
                                     return options_.dispatch && options_.dispatch(std::move(invocation));
                                 });

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string handler(kMessageHandlerName);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
    g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(on_script_message),
                     this);
    const std::string script = bridge_->page_script();
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);

    WebKitSettings* web_settings = app_page_settings(options_.developer_tools);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                         content, "settings", web_settings, nullptr));
    g_object_unref(web_settings);
    g_object_unref(content);
    g_object_unref(web_context);
    if (settings_.transparent) {
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view_, &clear);
    }
    gtk_widget_set_size_request(GTK_WIDGET(view_), settings_.width, settings_.height);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    g_signal_connect(
        window_, "delete-event",
        G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean { return self(data)->on_delete(); }), this);
    g_signal_connect(window_, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
                         self(data)->on_state((event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0);
                         return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer data) {
                         self(data)->on_focus(gtk_window_is_active(GTK_WINDOW(object)));
                     }),
                     this);
    g_signal_connect(view_, "button-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer data) -> gboolean {
                         self(data)->on_button_press(event);
                         return FALSE;
                     }),
                     this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         if (event == WEBKIT_LOAD_COMMITTED) self(data)->on_load_committed();
                         if (event == WEBKIT_LOAD_FINISHED) self(data)->on_load_finished();
                     }),
                     this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    gtk_widget_show(GTK_WIDGET(view_));

    if (options_.map_early) {
        gtk_widget_set_opacity(window_, 0.0);
        gtk_window_set_skip_taskbar_hint(win, TRUE);
        gtk_window_set_skip_pager_hint(win, TRUE);
        gtk_window_set_accept_focus(win, FALSE);
        gtk_window_set_focus_on_map(win, FALSE);
        gtk_window_move(win, -(settings_.width + kOffScreenMargin), -(settings_.height + kOffScreenMargin));
        gtk_widget_realize(window_);
        // Nothing there may take the pointer either.
        cairo_region_t* none = cairo_region_create();
        gtk_widget_input_shape_combine_region(window_, none);
        cairo_region_destroy(none);
        gtk_widget_show(window_);
    }
}

MainWindow::~MainWindow() {
    if (g_main_window == this) g_main_window = nullptr;
    dropped_.clear();
    if (window_ != nullptr) gtk_widget_destroy(window_);
}

void MainWindow::load(std::string_view url) { webkit_web_view_load_uri(view_, std::string(url).c_str()); }

GtkWindow* MainWindow::gtk_window() const { return GTK_WINDOW(window_); }

bool MainWindow::is_mapped() const { return gtk_widget_get_mapped(window_); }

bool MainWindow::is_app_page() const {
    const char* uri = webkit_web_view_get_uri(view_);
    return uri != nullptr && is_app_url(uri);
}

void MainWindow::move_on_screen() {
    if (!settings_.center) return;
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - settings_.width) / 2,
                    area.y + (area.height - settings_.height) / 2);
}

void MainWindow::show() {
    GtkWindow* win = GTK_WINDOW(window_);
    if (!shown_once_) {
        shown_once_ = true;
        gtk_widget_input_shape_combine_region(window_, nullptr);
        gtk_window_set_skip_taskbar_hint(win, FALSE);
        gtk_window_set_skip_pager_hint(win, FALSE);
        gtk_window_set_accept_focus(win, TRUE);
        gtk_window_set_focus_on_map(win, TRUE);
        move_on_screen();
        gtk_widget_set_opacity(window_, 1.0);
    } else if (hidden_at_ && !is_mapped()) {
        gtk_window_move(win, hidden_at_->first, hidden_at_->second);
    }
    visible_ = true;
    gtk_window_present(win);
    observe("shown");
}

void MainWindow::hide() {
    if (is_mapped()) {
        int x = 0;
        int y = 0;
        gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
        if (shown_once_) hidden_at_ = std::pair{x, y};
        gtk_widget_hide(window_);
    }
    visible_ = false;
    observe("hidden");
}

void MainWindow::minimize() { gtk_window_iconify(GTK_WINDOW(window_)); }

void MainWindow::unminimize() { gtk_window_deiconify(GTK_WINDOW(window_)); }

void MainWindow::focus() {
    if (visible_) gtk_window_present(GTK_WINDOW(window_));
}

void MainWindow::start_dragging() {
    if (!last_press_ || !visible_) return;
    gtk_window_begin_move_drag(GTK_WINDOW(window_), last_press_->button, last_press_->x_root, last_press_->y_root,
                               last_press_->time);
}

bool MainWindow::set_icon(std::string_view png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return false;
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
    ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
    GdkPixbuf* picture = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (picture != nullptr) gtk_window_set_icon(GTK_WINDOW(window_), picture);
    g_object_unref(loader);
    return picture != nullptr;
}

void MainWindow::emit(std::string_view event, std::string_view payload_json) {
    observe("emitted " + std::string(event));
    auto script = bridge_->emit_script(event, payload_json);
    if (!script) return;
    webkit_web_view_evaluate_javascript(view_, script->c_str(), static_cast<gssize>(script->size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void MainWindow::on_message(const std::string& message, WebKitScriptMessageReply* reply, void* js_context) {
    auto handle = std::make_shared<ReplyHandle>(reply, static_cast<JSCContext*>(js_context));
    if (!is_app_page()) {
        std::fprintf(stderr, "Corvane: invocation dropped: not from the app's page\n");
    } else if (bridge_->handle(message, [handle](std::string answer) {
                   run_on_main([handle, answer = std::move(answer)] { handle->send(answer); });
               })) {
        return;
    }
    dropped_.push_back(handle);
    if (dropped_.size() > kMaxDroppedCalls) dropped_.pop_front();
}

void MainWindow::on_button_press(const GdkEventButton* event) {
    if (event->type != GDK_BUTTON_PRESS) return;
    last_press_ = Press{static_cast<int>(event->button), static_cast<int>(event->x_root),
                        static_cast<int>(event->y_root), event->time};
}

void MainWindow::on_state(bool iconified) { minimized_ = iconified; }

void MainWindow::on_focus(bool focused) { emit(kFocusChangedEvent, focused ? "true" : "false"); }

void MainWindow::on_load_committed() { bridge_->forget_listeners(); }

void MainWindow::on_load_finished() { observe("load-finished"); }

bool MainWindow::on_delete() {
    if (options_.on_event && options_.on_event(WindowEvent::close_requested)) return true;
    hide();
    return true;
}

void MainWindow::open_link(std::string url) {
    if (options_.open_link) options_.open_link(std::move(url));
}

void MainWindow::observe(std::string_view what) const {
    if (options_.observer) options_.observer(what);
}

}  // namespace corvane_lib::shell
