#pragma once
// The window "main": a GTK window holding the one web view of the app's
// front end, with the bridge between them.
//
// A web view that was never mapped gets no animation frames, and the front
// end shows the window only after two of them. So unless the program was
// started hidden the window is mapped at once, off-screen, fully
// transparent, out of the taskbar and without focus, and only the first
// show brings it on-screen. "Visible" is the logical state: shown and not
// hidden since, whether or not the window is mapped.

#include "shell/app_context.hpp"
#include "shell/bridge.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _GdkEventButton GdkEventButton;

namespace corvane_lib::shell {

enum class WindowEvent { close_requested };

struct MainWindowOptions {
    // Map off-screen at once (not started hidden).
    bool map_early = true;
    std::string invocation_key;
    // The web view's data folder; none keeps its data in memory.
    std::optional<std::string> data_dir;
    bool developer_tools = false;
    Dispatch dispatch;
    // True when the event is taken care of (a close request is cancelled).
    std::function<bool(WindowEvent)> on_event;
    // Opens a link the page asked to open in a new window (already checked).
    std::function<void(std::string url)> open_link;
    // Told of what happens in the window: "load-finished", "shown",
    // "hidden", "invoked {command}", "emitted {event}", "navigation refused".
    std::function<void(std::string_view)> observer;
};

class MainWindow {
public:
    MainWindow(const AppContext& context, MainWindowOptions options);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    void load(std::string_view url);

    void show();
    void hide();
    void minimize();
    void unminimize();
    void focus();
    void start_dragging();
    [[nodiscard]] bool is_visible() const { return visible_; }
    [[nodiscard]] bool is_minimized() const { return minimized_; }
    [[nodiscard]] bool is_mapped() const;
    // The icon from PNG bytes; false when they do not decode.
    bool set_icon(std::string_view png);
    // The embedded window icon.
    [[nodiscard]] const std::string& icon_png() const { return icon_; }

    // Emits `event` to the page's listeners.
    void emit(std::string_view event, std::string_view payload_json = "null");

    [[nodiscard]] GtkWindow* gtk_window() const;
    [[nodiscard]] WebKitWebView* web_view() const { return view_; }
    [[nodiscard]] bool is_app_page() const;

    // Signal handlers.
    void on_message(const std::string& message, WebKitScriptMessageReply* reply, void* js_context);
    void on_button_press(const GdkEventButton* event);
    void on_state(bool iconified);
    void on_focus(bool focused);
    void on_load_committed();
    void on_load_finished();
    bool on_delete();
    void open_link(std::string url);
    void observe(std::string_view what) const;

private:
    void move_on_screen();

    MainWindowOptions options_;
    WindowSettings settings_;
    std::string icon_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::unique_ptr<Bridge> bridge_;
    bool visible_ = false;
    bool shown_once_ = false;
    bool minimized_ = false;
    std::optional<std::pair<int, int>> hidden_at_;
    struct Press {
        int button;
        int x_root;
        int y_root;
        uint32_t time;
    };
    std::optional<Press> last_press_;
    // Calls dropped for a wrong key: kept unanswered, so the page's promise
    // never settles; the oldest is let go once there are many.
    std::deque<std::shared_ptr<void>> dropped_;
};

// The process's main window once made, for the handlers that look it up.
[[nodiscard]] MainWindow* main_window();
void set_main_window(MainWindow* window);

}  // namespace corvane_lib::shell
