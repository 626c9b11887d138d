// The socket of test builds: one JSON request per connection, one line
// each way. Requests, by "op":
//   eval {script}        the script as the body of an async function in the
//                        page's main frame; its result as JSON
//   snapshot {path}      a PNG of the web view's visible part
//   window               the window's state
//   wait {event, count, timeout_ms}  answers once the window has seen
//                        `event` `count` times (1 unless given)
//   events               what the window has seen so far
//   timeline             the same, each as [event, wall clock in µs]
//   fire_timers          runs the start-up timers (which wait for this
//                        alone), each at most once
// Answers: {"ok":true,"value":...} or {"ok":false,"error":"text"}.

#include "shell/test_hook.hpp"

#include "lib/process_values.hpp"

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace corvane_lib::shell {
namespace testing {
namespace {

using nlohmann::json;

constexpr const char* kSocketName = "corvane-test-hook.sock";
constexpr int64_t kDefaultWaitMs = 30000;

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string ok(const json& value) { return dump(json{{"ok", true}, {"value", value}}); }
std::string failed(const std::string& text) { return dump(json{{"ok", false}, {"error", text}}); }

// One accepted connection; answers once, then closes.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    explicit Connection(GSocketConnection* connection)
        : connection_(G_SOCKET_CONNECTION(g_object_ref(connection))),
          input_(g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)))) {}
    ~Connection() {
        g_object_unref(input_);
        g_io_stream_close(G_IO_STREAM(connection_), nullptr, nullptr);
        g_object_unref(connection_);
    }

    GDataInputStream* input() const { return input_; }

    void answer(const std::string& text) {
        if (answered_) return;
        answered_ = true;
        const std::string line = text + "\n";
        GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection_));
        g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr);
    }

private:
    GSocketConnection* connection_;
    GDataInputStream* input_;
    bool answered_ = false;
};

using ConnectionPtr = std::shared_ptr<Connection>;

class Once {
public:
    explicit Once(std::function<void()> work) : work_(std::move(work)) {}
    void run() {
        if (!work_) return;
        auto work = std::move(work_);
        work_ = nullptr;
        work();
    }

private:
    std::function<void()> work_;
};

class Hook {
public:
    void record(std::string_view what) {
        events_.emplace_back(what);
        times_.push_back(g_get_real_time());
        for (auto it = waiters_.begin(); it != waiters_.end();) {
            if (it->event == what && seen(what) >= it->count) {
                g_source_remove(it->timeout);
                it->connection->answer(ok(true));
                it = waiters_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void add_timer(std::shared_ptr<Once> timer) { timers_.push_back(std::move(timer)); }

    void start(MainWindow& window) {
        window_ = &window;
        const char* home = std::getenv("HOME");
        if (home == nullptr) return;
        const std::filesystem::path path = std::filesystem::path(home) / kSocketName;
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        service_ = g_socket_service_new();
        GSocketAddress* address = g_unix_socket_address_new(path.c_str());
        GError* error = nullptr;
        if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service_), address, G_SOCKET_TYPE_STREAM,
                                           G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error)) {
            g_printerr("Corvane: test hook: %s\n", error->message);
            g_error_free(error);
        }
        g_object_unref(address);
        // Only the test's own user drives the program.
        std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     ignored);
        g_signal_connect(service_, "incoming",
                         G_CALLBACK(+[](GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
                             static_cast<Hook*>(data)->accept(connection);
                             return TRUE;
                         }),
                         this);
        g_socket_service_start(service_);
    }

private:
    struct Waiter {
        std::string event;
        int64_t count = 1;
        ConnectionPtr connection;
        guint timeout = 0;
    };

    int64_t seen(std::string_view event) const {
        int64_t n = 0;
        for (const auto& e : events_) n += e == event ? 1 : 0;
        return n;
    }

    struct Reading {
        Hook* hook;
        ConnectionPtr connection;
    };

    void accept(GSocketConnection* connection) {
        auto* reading = new Reading{this, std::make_shared<Connection>(connection)};
        g_data_input_stream_read_line_async(
            reading->connection->input(), G_PRIORITY_DEFAULT, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Reading> done(static_cast<Reading*>(data));
                gsize length = 0;
                char* line =
                    g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, &length, nullptr);
                const std::string text = line ? std::string(line, length) : std::string();
                g_free(line);
                done->hook->handle(done->connection, text);
            },
            reading);
    }

    void handle(const ConnectionPtr& connection, const std::string& text) {
        const json request = json::parse(text, nullptr, false);
        if (!request.is_object() || !request.contains("op") || !request["op"].is_string())
            return connection->answer(failed("bad request"));
        const std::string op = request["op"];
        if (window_ == nullptr) return connection->answer(failed("no window"));
        if (op == "eval") return eval(connection, request.value("script", std::string()));
        if (op == "snapshot") return snapshot(connection, request.value("path", std::string()));
        if (op == "window") return connection->answer(ok(window_state()));
        if (op == "events") return connection->answer(ok(events_));
        if (op == "timeline") {
            json timeline = json::array();
            for (std::size_t i = 0; i < events_.size(); ++i) timeline.push_back(json::array({events_[i], times_[i]}));
            return connection->answer(ok(timeline));
        }
        if (op == "wait")
            return wait(connection, request.value("event", std::string()), request.value("count", int64_t{1}),
                        request.value("timeout_ms", kDefaultWaitMs));
        if (op == "fire_timers") {
            auto timers = timers_;
            for (auto& timer : timers) timer->run();
            return connection->answer(ok(nullptr));
        }
        connection->answer(failed("unknown op " + op));
    }

private:
    struct Pending {
        ConnectionPtr connection;
    };

    void eval(const ConnectionPtr& connection, const std::string& script) {
        webkit_web_view_call_async_javascript_function(
            window_->web_view(), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (value == nullptr) {
                    pending->connection->answer(failed(error ? error->message : "no result"));
                    if (error) g_error_free(error);
                    return;
                }
                json answer = nullptr;
                if (!jsc_value_is_undefined(value)) {
                    char* text = jsc_value_to_json(value, 0);
                    if (text) answer = json::parse(text, nullptr, false);
                    g_free(text);
                }
                g_object_unref(value);
                pending->connection->answer(ok(answer));
            },
            new Pending{connection});
    }

    void snapshot(const ConnectionPtr& connection, const std::string& path) {
        struct Shot {
            ConnectionPtr connection;
            std::string path;
        };
        webkit_web_view_get_snapshot(
            window_->web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Shot> shot(static_cast<Shot*>(data));
                GError* error = nullptr;
                cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (surface == nullptr) {
                    shot->connection->answer(failed(error ? error->message : "no snapshot"));
                    if (error) g_error_free(error);
                    return;
                }
                const cairo_status_t status = cairo_surface_write_to_png(surface, shot->path.c_str());
                const json size = {{"width", cairo_image_surface_get_width(surface)},
                                   {"height", cairo_image_surface_get_height(surface)}};
                cairo_surface_destroy(surface);
                if (status != CAIRO_STATUS_SUCCESS)
                    shot->connection->answer(failed(cairo_status_to_string(status)));
                else
                    shot->connection->answer(ok(size));
            },
            new Shot{connection, path});
    }

    json window_state() const {
        GtkWindow* win = window_->gtk_window();
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        gtk_window_get_position(win, &x, &y);
        gtk_window_get_size(win, &width, &height);
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win));
        return {
            {"mapped", window_->is_mapped()},
            {"visible", window_->is_visible()},
            {"minimized", window_->is_minimized()},
            {"x", x},
            {"y", y},
            {"width", width},
            {"height", height},
            {"opacity", gtk_widget_get_opacity(GTK_WIDGET(win))},
            {"skip_taskbar", static_cast<bool>(gtk_window_get_skip_taskbar_hint(win))},
            {"accept_focus", static_cast<bool>(gtk_window_get_accept_focus(win))},
            {"decorated", static_cast<bool>(gtk_window_get_decorated(win))},
            {"resizable", static_cast<bool>(gtk_window_get_resizable(win))},
            {"title", gtk_window_get_title(win) ? gtk_window_get_title(win) : ""},
            {"xid", gdk && GDK_IS_X11_WINDOW(gdk) ? static_cast<uint64_t>(gdk_x11_window_get_xid(gdk)) : 0},
            {"start_hidden", START_HIDDEN.load()},
            {"uri", webkit_web_view_get_uri(window_->web_view()) ? webkit_web_view_get_uri(window_->web_view()) : ""},
        };
    }

    void wait(const ConnectionPtr& connection, const std::string& event, int64_t count, int64_t timeout_ms) {
        if (seen(event) >= count) return connection->answer(ok(true));
        struct Timeout {
            Hook* hook;
            std::list<Waiter>::iterator at;
        };
        auto* timeout = new Timeout{this, waiters_.insert(waiters_.end(), Waiter{event, count, connection, 0})};
        timeout->at->timeout = g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(timeout_ms),
            +[](gpointer data) -> gboolean {
                auto* t = static_cast<Timeout*>(data);
                t->at->connection->answer(failed("timed out waiting for " + t->at->event));
                t->hook->waiters_.erase(t->at);
                return G_SOURCE_REMOVE;
            },
            timeout, [](gpointer data) { delete static_cast<Timeout*>(data); });
    }

    MainWindow* window_ = nullptr;
    GSocketService* service_ = nullptr;
    std::vector<std::string> events_;
    std::vector<int64_t> times_;
    std::list<Waiter> waiters_;
    std::vector<std::shared_ptr<Once>> timers_;
};

// Lives as long as the process: the window's observer may call it to the end.
Hook& hook() {
    static Hook* const instance = new Hook();
    return *instance;
}

}  // namespace
}  // namespace testing

// The start-up timers run when a test says so, never by the wall clock: a
// slow machine must not turn a late first paint into a fallback.
HookedShell hook_shell(DelayTimer) {
    testing::hook();
    DelayTimer timer = [](std::chrono::milliseconds, std::function<void()> work) {
        testing::hook().add_timer(std::make_shared<testing::Once>(std::move(work)));
    };
    return {std::move(timer), true, [](std::string_view what) { testing::hook().record(what); }};
}

void start_test_hook(MainWindow& window) { testing::hook().start(window); }

}  // namespace corvane_lib::shell
