#pragma once
// Runs one test of the calling test program again, inside a session of its
// own: a new session bus, and where asked an X server and a network
// namespace, with a temporary HOME and XDG_RUNTIME_DIR. The outer test
// passes when exactly that inner test ran and passed.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace test_support {

struct InnerSession {
    // Set to 1 inside, so the inner tests know they may run.
    std::string marker = "CORVANE_TEST_IN_SESSION";
    int limit_seconds = 120;
    // An X server of its own (xvfb-run), with GTK on X11 and no accessibility bus.
    bool display = false;
    // Loopback only (unshare --net).
    bool own_network = false;
    // Mounts of its own (unshare --mount), for files bind-mounted over the machine's.
    bool own_mounts = false;
    // Further "NAME=value" words for env, and variables to drop.
    std::string environment;
    std::vector<std::string> unset;
    // A text of the inner log that marks a failure outside our code (a
    // crashed library process): such a run is made once more.
    std::string retry_when;
    // Shell text run on the bus before the test; a process whose PID it
    // leaves in $K is ended after the test.
    std::string prepare;
};

// `text` for the inside of a single-quoted shell word.
inline std::string quoted(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out;
}

inline void run_inner_test_once(const InnerSession& session, const std::string& filter, bool last_attempt) {
    char name[] = "/tmp/corvane-session-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const std::filesystem::path dir = name;
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "run");
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // Tests run side by side: each starts its search for a free display
    // elsewhere, so two seldom race for the same one.
    const std::string display = session.display ? "xvfb-run -a -n " + std::to_string(100 + ::getpid() % 400 * 2) +
                                                      " -s \"-screen 0 1280x800x24\" "
                                                : "";
    const std::string script = session.prepare + display + "\"$0\" --gtest_filter=\"$1\"; rc=$?; " +
                               "[ -z \"$K\" ] || { kill \"$K\"; wait \"$K\"; }; exit $rc";
    std::string command = "env";
    for (const auto& name : session.unset) command += " -u '" + quoted(name) + "'";
    command += " " + session.marker + "=1 HOME='" + (dir / "home").string() + "' XDG_RUNTIME_DIR='" +
               (dir / "run").string() + "'" + (session.display ? " NO_AT_BRIDGE=1 GDK_BACKEND=x11" : "") +
               (session.environment.empty() ? "" : " " + session.environment) + " timeout " +
               std::to_string(session.limit_seconds);
    if (session.own_network || session.own_mounts)
        command += std::string(" unshare") + (session.own_mounts ? " --mount" : "") +
                   (session.own_network ? " --net" : "") + " --";
    command += " dbus-run-session -- sh -c '" + quoted(script) + "' '" + self + "' '" + filter + "' >'" +
               (dir / "output").string() + "' 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream in(dir / "output");
    const std::string log((std::istreambuf_iterator<char>(in)), {});
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    if (!last_attempt && status != 0 && log.find(session.retry_when) != std::string::npos) {
        std::fprintf(stderr, "inner run failed outside our code, once more:\n%s\n", log.c_str());
        run_inner_test_once(session, filter, true);
        return;
    }
    EXPECT_EQ(status, 0) << log;
    EXPECT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << log;
    EXPECT_EQ(log.find("[  SKIPPED ]"), std::string::npos) << log;
}

inline void run_inner_test(const InnerSession& session, const std::string& filter) {
    run_inner_test_once(session, filter, session.retry_when.empty());
}

}  // namespace test_support
