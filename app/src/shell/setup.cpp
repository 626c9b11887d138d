#include "shell/setup.hpp"

#include "api_manager/api_manager.hpp"
#include "api_manager/app_config.hpp"
#include "common/log.hpp"
#include "lib/private_folders.hpp"
#include "lib/process_values.hpp"
#include "lib/quit.hpp"
#include "lib/runtime.hpp"
#include "platform/known_folders.hpp"
#include "shell/main_thread.hpp"
#include "shell/tray.hpp"

#include <gtk/gtk.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace corvane_lib::shell {
namespace {

namespace logging = corvane_common::logging;

void with_main_window(const std::function<void(MainWindow&)>& work) {
    if (MainWindow* window = main_window()) work(*window);
}

TrayActions tray_actions() {
    TrayActions actions;
    // The front end decides what the toggle does; it shows the window itself
    // when it needs to.
    actions.toggle = [] {
        START_HIDDEN.exchange(false);
        with_main_window([](MainWindow& window) { window.emit(kTrayToggleEvent); });
    };
    actions.show = [] { with_main_window(reveal_main_window_now); };
    actions.quit = [] {
        quit_from_tray(commands::pipe_sender(Runtime::process_wide().blocking()));
        quit_main_loop();
    };
    return actions;
}

}  // namespace

DelayTimer main_loop_timer() {
    return [](std::chrono::milliseconds delay, std::function<void()> work) {
        auto* owned = new std::function<void()>(std::move(work));
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    };
}

std::expected<std::filesystem::path, std::string> app_data_dir() {
    auto roaming = platform::known_folders::roaming_app_data();
    if (!roaming) return std::unexpected(roaming.error());
    return *roaming / corvane_core::kAppDataFolderName;
}

void reveal_main_window_now(MainWindow& window) {
    START_HIDDEN.exchange(false);
    window.show();
    window.unminimize();
    window.focus();
}

bool on_main_window_event(MainWindow& window, WindowEvent event) {
    if (event == WindowEvent::close_requested) window.hide();
    return true;
}

void on_second_instance() { with_main_window(reveal_main_window_now); }

void show_window_after_delay(const DelayTimer& timer, std::chrono::milliseconds delay) {
    timer(delay, [] {
        if (START_HIDDEN.load()) return;
        MainWindow* window = main_window();
        if (window == nullptr || window->is_visible()) return;
        logging::warn(kLogTarget, "Window still hidden after 5s, showing as fallback");
        window->show();
        window->focus();
    });
}

asio::awaitable<void> run_domain_health_check() {
    logging::info(kLogTarget, "Running API domain health check...");
    co_await corvane_core::API_MANAGER->load_domain_config();
}

std::expected<void, std::string> setup_app(const DelayTimer& timer) {
    auto data_dir = app_data_dir();
    if (!data_dir) return std::unexpected("Failed to get app data dir");
    // Its caches and the web view's data are the user's alone.
    (void)make_private_folders(*data_dir);

    with_main_window([&](MainWindow& window) { (void)window.set_icon(window.icon_png()); });
    if (auto tray = install_tray(tray_actions()); !tray) return std::unexpected(tray.error());

    asio::co_spawn(Runtime::process_wide().executor(), run_domain_health_check(), asio::detached);
    show_window_after_delay(timer);
    logging::info(kLogTarget, "Corvane starting, data dir: {}", data_dir->string());
    return {};
}

commands::ShellHooks make_shell_hooks() {
    commands::ShellHooks hooks;
    hooks.show_main_window = [] {
        run_on_main([] {
            with_main_window([](MainWindow& window) {
                window.show();
                window.focus();
            });
        });
    };
    hooks.reveal_main_window = [] { run_on_main([] { with_main_window(reveal_main_window_now); }); };
    // The command runs on the main loop's thread already.
    hooks.update_tray = [](const commands::TrayLabels& labels) { update_tray(labels); };
    return hooks;
}

void quit_main_loop() { gtk_main_quit(); }

}  // namespace corvane_lib::shell
