#include "shell/run.hpp"

#include "api_manager/app_config.hpp"
#include "commands/url_opener.hpp"
#include "common/log.hpp"
#include "lib/app_log.hpp"
#include "lib/dispatcher.hpp"
#include "lib/private_folders.hpp"
#include "lib/process_values.hpp"
#include "lib/runtime.hpp"
#include "lib/start_args.hpp"
#include "platform/process.hpp"
#include "platform/threads.hpp"
#include "shell/app_context.hpp"
#include "shell/asset_server.hpp"
#include "shell/main_thread.hpp"
#include "shell/main_window.hpp"
#include "shell/setup.hpp"
#include "shell/single_instance.hpp"
#include "shell/test_hook.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <asio/post.hpp>

#include <cstdio>
#include <optional>

namespace corvane_lib::shell {
namespace {

namespace logging = corvane_common::logging;

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
// What a failed start ends with when the context cannot be had.
constexpr int kContextFailureExitCode = 101;
constexpr int kRunFailureExitCode = 1;
constexpr std::string_view kWebDataFolderName = "webview";
// WebKit opens a remote inspector on a loopback port when a variable of
// this name is set (WEBKIT_INSPECTOR_SERVER, WEBKIT_INSPECTOR_HTTP_SERVER):
// any local user could run script in the page there and call every command.
constexpr std::string_view kInspectorVariablePrefix = "WEBKIT_INSPECTOR";
// GTK takes the display backend this variable names, and without it tries
// each it was built with: the broadway one connects to an abstract socket
// that any local user may hold first, and hands it the window and its
// input. The window is an X11 one whatever the environment says, and the
// variable goes so that the programs the app starts do not take it either.
constexpr std::string_view kBackendVariable = "GDK_BACKEND";
constexpr const char* kAllowedBackends = "x11";

[[noreturn]] void fail(int exit_code, const std::string& message) {
    logging::error(kLogTarget, "{}", message);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    platform::process::exit_immediately(exit_code);
}

[[noreturn]] void fail_run(const std::string& error) {
    fail(kRunFailureExitCode, fmt::format("Error while running Corvane: {}", error));
}

AppContext build_context_on_big_stack() {
    std::optional<std::expected<AppContext, std::string>> built;
    auto ran = platform::threads::run_with_stack(kContextStackBytes, [&built] { built = build_app_context(); });
    if (!ran) fail(kContextFailureExitCode, "unable to create thread with 8MiB stack");
    if (!built || !*built)
        fail(kContextFailureExitCode, fmt::format("failed to build the generated application context: {}",
                                                  built ? built->error() : std::string("no result")));
    return std::move(**built);
}

// Links the page asks to open in a new window go to the browser from the
// blocking pool: the opener waits a moment for the handler to start.
void open_link_in_browser(std::string url) {
    asio::post(Runtime::process_wide().blocking(), [url = std::move(url)] {
        if (auto opened = commands::open_with_handler(commands::kUrlHandler, url); !opened)
            logging::warn(kLogTarget, "Failed to open a link: error {}", opened.error());
    });
}

}  // namespace

void run(int argc, const char* const* argv) {
    // Before any thread, GTK or WebKit looks at the environment.
    platform::process::drop_environment_variables(kInspectorVariablePrefix);
    platform::process::drop_environment_variables(kBackendVariable);
    start_logging();
    if (is_hidden_start(argc, argv)) START_HIDDEN.exchange(true);

    auto instance =
        SingleInstance::acquire(corvane_core::kAppDataFolderName,
                                [](std::vector<std::string>, std::string) { run_on_main(on_second_instance); });
    if (!instance) fail_run(instance.error());
    // Another instance runs and has been told to come forward.
    if (!*instance) return;

    AppContext context = build_context_on_big_stack();

    gdk_set_allowed_backends(kAllowedBackends);
    if (!gtk_init_check(nullptr, nullptr)) fail_run("cannot open the display");
    auto key = new_invocation_key();
    if (!key) fail_run(fmt::format("no invocation key: {}", key.error()));

    HookedShell hooked = hook_shell(main_loop_timer());
    install_shell_hooks(make_shell_hooks());

    MainWindowOptions options;
    options.map_early = !START_HIDDEN.load();
    options.invocation_key = std::move(*key);
    if (auto data_dir = app_data_dir()) {
        // WebKit would make it with the umask, and its local storage holds
        // the front end's settings and unsent usage events.
        const auto web_data = *data_dir / kWebDataFolderName;
        (void)make_private_folders(web_data);
        options.data_dir = web_data.string();
    }
    options.developer_tools = hooked.developer_tools;
    options.dispatch = [](Invocation invocation) { return invoke_dispatch(std::move(invocation)); };
    options.on_event = [](WindowEvent event) {
        MainWindow* window = main_window();
        return window != nullptr && on_main_window_event(*window, event);
    };
    options.open_link = open_link_in_browser;
    options.observer = hooked.observer;

    {
        MainWindow window(context, std::move(options));
        set_main_window(&window);
        window.load(kAppStartUrl);
        start_test_hook(window);
        if (auto set_up = setup_app(hooked.timer); !set_up) fail(kRunFailureExitCode, set_up.error());
        gtk_main();
        set_main_window(nullptr);
    }
}

}  // namespace corvane_lib::shell
