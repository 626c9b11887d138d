// The real program of a test build, each test in a session bus and an X
// server of its own and without a network (loopback only): the window and
// its first show, the page and its bridge, close, a second launch.

#include "fakes/service/fake_service.hpp"
#include "fakes/tray/fake_tray_watcher.hpp"
#include "support/app_page.hpp"
#include "support/inner_session.hpp"
#include "support/machine.hpp"
#include "support/running_app.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using nlohmann::json;
using test_support::AppTestHook;
using test_support::AppUser;
using test_support::RunningApp;

namespace {

constexpr const char* kWindowSessionMarker = "CORVANE_TEST_IN_SESSION";
constexpr int kWindowSessionLimitSeconds = 240;
constexpr const char* kFallbackWarning = "Window still hidden after 5s, showing as fallback";
// Where the page of a signed-out user settles: its sign-in screen.
constexpr const char* kSignInAddress = "corvane://app/index.html#/login";

// Runs the test `filter` of this program under its own session bus and X
// server, in a network namespace of its own.
void run_in_window_session(const std::string& filter) {
    test_support::InnerSession session;
    session.marker = kWindowSessionMarker;
    session.limit_seconds = kWindowSessionLimitSeconds;
    session.display = true;
    session.own_network = true;
    test_support::run_inner_test(session, filter);
}

TEST(AppWindow, StartsShownWithThePageAndNoFallback) {
    run_in_window_session("InSession.StartsShownWithThePageAndNoFallback");
}
TEST(AppWindow, TheBridgeAnswersOnlyItsOwnCalls) { run_in_window_session("InSession.TheBridgeAnswersOnlyItsOwnCalls"); }
TEST(AppWindow, CloseHidesAndASecondLaunchRevealsTheFirst) {
    run_in_window_session("InSession.CloseHidesAndASecondLaunchRevealsTheFirst");
}
TEST(AppWindow, HiddenStartStaysHidden) { run_in_window_session("InSession.HiddenStartStaysHidden"); }
TEST(AppWindow, TheTrayShowsTogglesAndQuits) { run_in_window_session("InSession.TheTrayShowsTogglesAndQuits"); }
TEST(AppWindow, OpensNoInspectorWhateverTheEnvironmentSays) {
    run_in_window_session("InSession.OpensNoInspectorWhateverTheEnvironmentSays");
}
TEST(AppWindow, ShowsOnXWhateverBackendTheEnvironmentNames) {
    run_in_window_session("InSession.ShowsOnXWhateverBackendTheEnvironmentNames");
}

bool in_window_session() { return std::getenv(kWindowSessionMarker) != nullptr; }

#define SESSION_ONLY() \
    if (!in_window_session()) GTEST_SKIP() << "runs only inside its session"

json must(const AppTestHook::Result& result) {
    EXPECT_TRUE(result) << (result ? "" : result.error());
    return result ? *result : json();
}

// The page has left its splash for the sign-in screen and the window's
// address holds that route; read earlier, the address may or may not have
// it yet.
bool settled_on_sign_in(const AppTestHook& hook) {
    if (!test_support::wait_page(hook, "location.hash === '#/login'")) return false;
    return test_support::eventually([&] {
        const auto state = hook.window();
        return state && (*state)["uri"] == kSignInAddress;
    });
}

// Whether a socket of this network namespace listens on `port`, read from
// the kernel's tables (loopback may be down in the test's namespace).
bool listening(uint16_t port) {
    char local_port[8];
    std::snprintf(local_port, sizeof local_port, ":%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            if (fields >> slot >> local >> remote >> state && state == "0A" && local.ends_with(local_port)) return true;
        }
    }
    return false;
}

// A listener on an abstract Unix socket name of this network namespace,
// which any local user there can take.
class AbstractListener {
public:
    explicit AbstractListener(const std::string& name) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (fd_ < 0 || name.size() + 1 > sizeof address.sun_path) return;
        std::memcpy(address.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: abstract
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0 && ::listen(fd_, 8) == 0;
    }
    ~AbstractListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    AbstractListener(const AbstractListener&) = delete;
    AbstractListener& operator=(const AbstractListener&) = delete;

    bool bound() const { return bound_; }
    // The error of a non-blocking accept: EAGAIN while no one has connected.
    int accept_error() const {
        const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) return errno;
        ::close(peer);
        return 0;
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

std::string run_tool(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

TEST(InSession, StartsShownWithThePageAndNoFallback) {
    SESSION_ONLY();
    AppUser user;
    RunningApp app(user, {});
    ASSERT_TRUE(app.wait_ready()) << app.error_output();
    const AppTestHook hook = user.hook();

    // The page shows the window itself once it has painted.
    must(hook.wait_event("invoked show_main_window"));
    must(hook.wait_event("shown"));
    ASSERT_TRUE(settled_on_sign_in(hook)) << must(hook.window()).dump();
    const json state = must(hook.window());
    EXPECT_EQ(state["mapped"], true);
    EXPECT_EQ(state["visible"], true);
    EXPECT_EQ(state["opacity"], 1.0);
    EXPECT_EQ(state["skip_taskbar"], false);
    EXPECT_EQ(state["accept_focus"], true);
    EXPECT_EQ(state["decorated"], false);
    EXPECT_EQ(state["resizable"], false);
    EXPECT_EQ(state["title"], "Corvane");
    EXPECT_EQ(state["uri"], kSignInAddress);
    // Centred on the 1280x800 screen, as the X server sees it.
    const std::string geometry = run_tool("xdotool getwindowgeometry " + std::to_string(state["xid"].get<uint64_t>()));
    EXPECT_NE(geometry.find("Position: 430,60"), std::string::npos) << geometry;
    EXPECT_NE(geometry.find("Geometry: 420x680"), std::string::npos) << geometry;

    // The fallback finds the window visible and stays silent.
    must(hook.fire_timers());
    const std::string log = AppUser::read(user.logs_dir() / "app.log");
    EXPECT_EQ(log.find(kFallbackWarning), std::string::npos) << log;
    EXPECT_NE(log.find("INFO  corvane_lib] Corvane starting, data dir: " + user.data_dir().string() + "\n"),
              std::string::npos)
        << log;
    // The app's folders are the user's alone (WebKit's local storage holds
    // the settings and the usage queue).
    for (const auto& folder : {user.data_dir(), user.data_dir() / "webview"}) {
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder << " is missing";
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }

    // The policy: an http image is blocked, a data one loads; the page and
    // its files carry the policy, an unknown path is 404.
    const json policy = must(hook.eval(R"js(
        const violation = new Promise((resolve) => document.addEventListener('securitypolicyviolation',
            (e) => resolve({ uri: e.blockedURI, directive: e.effectiveDirective }), { once: true }));
        const load = (src) => new Promise((resolve) => {
            const image = new Image();
            image.onload = () => resolve('loaded');
            image.onerror = () => resolve('failed');
            image.src = src;
        });
        const http = await load('http://127.0.0.1:9/blocked.png');
        const data = await load('data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7');
        const page = await fetch('/');
        const missing = await fetch('/no/such/file.js');
        return { http, data, violation: await violation, status: page.status,
                 type: page.headers.get('content-type'), csp: page.headers.get('content-security-policy'),
                 missing: missing.status };
    )js"));
    EXPECT_EQ(policy["http"], "failed");
    EXPECT_EQ(policy["data"], "loaded");
    EXPECT_EQ(policy["violation"]["uri"], "http://127.0.0.1:9/blocked.png");
    EXPECT_EQ(policy["violation"]["directive"], "img-src");
    EXPECT_EQ(policy["status"], 200);
    EXPECT_EQ(policy["type"], "text/html; charset=utf-8");
    EXPECT_EQ(policy["csp"].get<std::string>().substr(0, 21), "default-src 'self'; s");
    EXPECT_EQ(policy["missing"], 404);

    // A snapshot of the window for the test output.
    const std::filesystem::path out = CORVANE_TEST_OUTPUT;
    std::filesystem::create_directories(out);
    const json shot = must(hook.snapshot(out / "window.png"));
    EXPECT_EQ(shot["width"], 420);
    EXPECT_EQ(shot["height"], 680);
    EXPECT_EQ(AppUser::read(out / "window.png").substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST(InSession, TheBridgeAnswersOnlyItsOwnCalls) {
    SESSION_ONLY();
    AppUser user;
    RunningApp app(user, {});
    ASSERT_TRUE(app.wait_ready()) << app.error_output();
    const AppTestHook hook = user.hook();
    must(hook.wait_event("shown"));

    const json answers = must(hook.eval(R"js(
        const bridge = window.__CORVANE__;
        const outcome = (p) => p.then((value) => ({ value }), (error) => ({ error }));
        // A call with another key gets no answer at all: the calls after it
        // are answered while it stays pending.
        let wrong = 'pending';
        const handler = window.webkit.messageHandlers.corvane;
        handler.postMessage(JSON.stringify({ key: '0'.repeat(32), cmd: 'get_app_config', args: {} }))
            .then(() => { wrong = 'resolved'; }, () => { wrong = 'rejected'; });
        const config = await outcome(bridge.invoke('get_app_config', {}));
        const unknown = await outcome(bridge.invoke('no_such_command', {}));
        const refused = await outcome(bridge.invoke('shell.opener.open_url', { url: 'https://example.test/' }));
        const visible = await outcome(bridge.window.isVisible());
        const minimized = await outcome(bridge.window.isMinimized());
        const args = await outcome(bridge.invoke('set_autostart', { enabled: 'yes' }));
        return { config, unknown, refused, visible, minimized, args, wrong };
    )js"));
    EXPECT_EQ(answers["config"]["value"]["version"], "1.0.4") << answers.dump();
    EXPECT_EQ(answers["unknown"], json({{"error", "Command no_such_command not found"}}));
    EXPECT_EQ(answers["refused"], json({{"error", "Command shell.opener.open_url not allowed by ACL"}}));
    EXPECT_EQ(answers["visible"], json({{"value", true}}));
    EXPECT_EQ(answers["minimized"], json({{"value", false}}));
    EXPECT_EQ(answers["args"]["error"].get<std::string>().substr(0, 45),
              "invalid args `enabled` for command `set_autos");
    EXPECT_EQ(answers["wrong"], "pending");
    EXPECT_NE(app.error_output().find("invocation dropped: wrong invocation key"), std::string::npos)
        << app.error_output();

    // The page cannot be navigated away from the app's origin.
    ASSERT_TRUE(settled_on_sign_in(hook)) << must(hook.window()).dump();
    must(hook.eval("window.location.href = 'https://example.test/elsewhere';"));
    must(hook.wait_event("navigation refused"));
    EXPECT_EQ(must(hook.window())["uri"], kSignInAddress);
    EXPECT_EQ(must(hook.eval("return (await window.__CORVANE__.invoke('get_app_config', {})).version;")), "1.0.4");
}

// A user's environment may ask WebKit for a remote inspector, which would
// listen on loopback for every local user: the program opens none. WebKit
// opens it while it sets up, before the page loads.
TEST(InSession, OpensNoInspectorWhateverTheEnvironmentSays) {
    SESSION_ONLY();
    const struct {
        const char* variable;
        uint16_t port;
    } cases[] = {{"WEBKIT_INSPECTOR_SERVER", 9222}, {"WEBKIT_INSPECTOR_HTTP_SERVER", 9223}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable);
        ASSERT_FALSE(listening(c.port));
        AppUser user;
        ::setenv(c.variable, ("127.0.0.1:" + std::to_string(c.port)).c_str(), 1);
        RunningApp app(user, {});
        ::unsetenv(c.variable);
        ASSERT_TRUE(app.wait_ready()) << app.error_output();
        must(user.hook().wait_event("load-finished"));
        EXPECT_FALSE(listening(c.port));
        EXPECT_TRUE(app.running());
    }
}

// The environment may name GTK's broadway backend, whose client connects to
// the abstract socket "$XDG_RUNTIME_DIR/broadway{n+1}.socket" for the
// display :n that BROADWAY_DISPLAY names: whoever listens there first would
// get the window and its input. The app shows on the X display all the same,
// and nothing connects there.
TEST(InSession, ShowsOnXWhateverBackendTheEnvironmentNames) {
    SESSION_ONLY();
    AppUser user;
    const AbstractListener broadway((user.runtime_dir() / "broadway1.socket").string());
    ASSERT_TRUE(broadway.bound()) << std::strerror(errno);
    ::setenv("GDK_BACKEND", "broadway", 1);
    ::setenv("BROADWAY_DISPLAY", ":0", 1);
    RunningApp app(user, {});
    ::unsetenv("GDK_BACKEND");
    ::unsetenv("BROADWAY_DISPLAY");
    ASSERT_TRUE(app.wait_ready()) << app.error_output() << "\nbroadway listener: "
                                  << (broadway.accept_error() == 0 ? "connected to" : "untouched");
    const AppTestHook hook = user.hook();
    must(hook.wait_event("shown"));
    const json state = must(hook.window());
    EXPECT_EQ(state["mapped"], true);
    // An X11 window, as the X server sees it.
    ASSERT_NE(state["xid"], 0) << state.dump();
    const std::string geometry = run_tool("xdotool getwindowgeometry " + std::to_string(state["xid"].get<uint64_t>()));
    EXPECT_NE(geometry.find("Geometry: 420x680"), std::string::npos) << geometry;
    EXPECT_EQ(broadway.accept_error(), EAGAIN);
    EXPECT_TRUE(app.running());
}

TEST(InSession, CloseHidesAndASecondLaunchRevealsTheFirst) {
    SESSION_ONLY();
    AppUser user;
    RunningApp app(user, {});
    ASSERT_TRUE(app.wait_ready()) << app.error_output();
    const AppTestHook hook = user.hook();
    must(hook.wait_event("shown"));

    // The title bar's close only hides the window; the program stays.
    must(hook.eval("await window.__CORVANE__.window.close();"));
    json state = must(hook.window());
    EXPECT_EQ(state["mapped"], false);
    EXPECT_EQ(state["visible"], false);
    EXPECT_EQ(must(hook.eval("return await window.__CORVANE__.window.isVisible();")), false);
    EXPECT_TRUE(app.running());

    // A second launch, even a hidden one, brings the first forward and ends.
    RunningApp second(user, {"--hidden"}, "second");
    EXPECT_EQ(second.wait_exit(RunningApp::kStartLimit), 0u) << second.error_output();
    must(hook.wait_event("shown", 2));
    state = must(hook.window());
    EXPECT_EQ(state["mapped"], true);
    EXPECT_EQ(state["visible"], true);
    EXPECT_EQ(state["x"], 430);
    EXPECT_TRUE(app.running());

    // The second launch moved the first's log aside before it ended.
    const std::string previous = AppUser::read(user.logs_dir() / "app.previous.log");
    const std::string current = AppUser::read(user.logs_dir() / "app.log");
    EXPECT_NE(previous.find("Corvane starting, data dir:"), std::string::npos) << previous;
    EXPECT_EQ(current.find("Corvane starting, data dir:"), std::string::npos) << current;
}

TEST(InSession, HiddenStartStaysHidden) {
    SESSION_ONLY();
    AppUser user;
    RunningApp app(user, {"--hidden"});
    ASSERT_TRUE(app.wait_ready()) << app.error_output();
    const AppTestHook hook = user.hook();

    // The page has loaded and reached the program; the window was never mapped.
    must(hook.wait_event("load-finished"));
    must(hook.wait_event("invoked get_auth_status"));
    json state = must(hook.window());
    EXPECT_EQ(state["mapped"], false);
    EXPECT_EQ(state["visible"], false);
    EXPECT_EQ(state["start_hidden"], true);

    // Neither the fallback nor the page's own show brings it up.
    must(hook.fire_timers());
    EXPECT_EQ(must(hook.eval("return await window.__CORVANE__.invoke('show_main_window', {});")), nullptr);
    state = must(hook.window());
    EXPECT_EQ(state["mapped"], false);
    EXPECT_EQ(AppUser::read(user.logs_dir() / "app.log").find(kFallbackWarning), std::string::npos);

    // An explicit reveal does, and from then on the page's show works too.
    EXPECT_EQ(must(hook.eval("return await window.__CORVANE__.invoke('reveal_main_window', {});")), nullptr);
    must(hook.wait_event("shown"));
    state = must(hook.window());
    EXPECT_EQ(state["mapped"], true);
    EXPECT_EQ(state["start_hidden"], false);
    EXPECT_EQ(state["opacity"], 1.0);
}

// The menu's clickable entries in order: status, toggle, show, quit.
std::vector<fake_tray::MenuEntry> items(const fake_tray::FakeTrayWatcher& watcher) {
    auto menu = watcher.menu();
    EXPECT_TRUE(menu) << (menu ? "" : menu.error());
    std::vector<fake_tray::MenuEntry> out;
    for (const auto& entry : menu.value_or(std::vector<fake_tray::MenuEntry>{}))
        if (!entry.separator) out.push_back(entry);
    return out;
}

TEST(InSession, TheTrayShowsTogglesAndQuits) {
    SESSION_ONLY();
    AppUser user;
    fake_service::FakeService service;
    RunningApp app(user, {"--hidden"});
    ASSERT_TRUE(app.wait_ready()) << app.error_output();
    const AppTestHook hook = user.hook();
    must(hook.wait_event("invoked get_auth_status"));
    must(hook.fire_timers());
    EXPECT_EQ(must(hook.window())["mapped"], false);
    // The panel starts after the program, which registers once it appears.
    fake_tray::FakeTrayWatcher watcher;
    ASSERT_TRUE(watcher.ready()) << watcher.error();
    ASSERT_TRUE(watcher.wait_for_item(RunningApp::kStartLimit));

    // A left click on the icon brings the hidden window up.
    ASSERT_TRUE(watcher.activate());
    must(hook.wait_event("shown"));
    json state = must(hook.window());
    EXPECT_EQ(state["mapped"], true);
    EXPECT_EQ(state["start_hidden"], false);

    // So does "show", after a close.
    must(hook.eval("await window.__CORVANE__.window.close();"));
    auto entries = items(watcher);
    ASSERT_EQ(entries.size(), 4u);
    ASSERT_TRUE(watcher.click(entries[2].id));
    must(hook.wait_event("shown", 2));
    EXPECT_EQ(must(hook.window())["mapped"], true);

    // "toggle" while hidden only tells the page; whatever shows the window
    // then is the page's own call.
    must(hook.eval("await window.__CORVANE__.window.close();"));
    must(hook.eval(R"js(
        let toggled;
        window.trayToggled = new Promise((resolve) => { toggled = resolve; });
        await window.__CORVANE__.listen('tray-toggle', (payload) => toggled(payload === null));
    )js"));
    const size_t before = must(hook.events()).size();
    ASSERT_TRUE(watcher.click(entries[1].id));
    EXPECT_EQ(must(hook.eval("return await window.trayToggled;")), true);
    const json seen = must(hook.events());
    bool asked = false;
    for (size_t i = before; i < seen.size(); ++i) {
        const std::string event = seen[i];
        asked = asked || event == "invoked show_main_window" || event == "invoked reveal_main_window";
        if (event == "shown") {
            EXPECT_TRUE(asked) << seen.dump();
        }
    }
    EXPECT_NE(std::find(seen.begin() + static_cast<long>(before), seen.end(), "emitted tray-toggle"), seen.end());

    // "quit" asks the service to disconnect and ends the program with 0.
    ASSERT_TRUE(watcher.click(entries[3].id));
    EXPECT_EQ(app.wait_exit(RunningApp::kStartLimit), 0u) << app.error_output();
    // The page's own status requests came before; the quit's is the last.
    const auto types = service.types();
    EXPECT_EQ(std::count(types.begin(), types.end(), "Disconnect"), 1) << types.size();
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back(), "Disconnect");
    const std::string log = AppUser::read(user.logs_dir() / "app.log");
    EXPECT_NE(log.find("Quit from tray menu"), std::string::npos) << log;
    EXPECT_NE(log.find("VPN disconnected via service"), std::string::npos) << log;
}

}  // namespace
