#pragma once
// Runs one test of the calling test program again, inside a session of its
// own: a new session bus (unless told not to), and where asked an X server
// and network, mount and process namespaces, with a temporary HOME and
// XDG_RUNTIME_DIR. The outer test passes when exactly that inner test ran
// and passed.

#include "support/session_bus.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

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
    // Mounts of its own (unshare --mount, private), for files bind-mounted over the machine's.
    bool own_mounts = false;
    // Processes of its own (unshare --pid with its own /proc): whatever the
    // inner test started ends with it, also when it is killed.
    bool own_processes = false;
    // A session bus of root's (dbus-run-session); off for a test that
    // starts its own sessions as another user.
    bool session_bus = true;
    // Further "NAME=value" words for env, and variables to drop.
    std::string environment;
    std::vector<std::string> unset;
    // Shell text run on the bus before the test; a process whose PID it
    // leaves in $K is ended after the test.
    std::string prepare;
};

inline std::string namespace_of(const std::string& kind) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/ns/" + kind, ec).string();
}

// Inside: whether this process is in a namespace `kind` ("mnt", "net") other
// than the outer test's, which the outer test passes down.
inline bool outside_outer_namespace(const std::string& kind) {
    const char* outer = std::getenv(("CORVANE_TEST_OUTER_NS_" + kind).c_str());
    return outer != nullptr && *outer != '\0' && namespace_of(kind) != outer;
}

// `text` for the inside of a single-quoted shell word.
inline std::string quoted(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out;
}

inline void run_inner_test(const InnerSession& session, const std::string& filter) {
    char name[] = "/tmp/corvane-session-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const std::filesystem::path dir = name;
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "run");
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    if (session.session_bus) {
        std::filesystem::create_directories(dir / "bus");
        std::ofstream(dir / "bus.conf") << session_bus_config(dir / "bus");
    }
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
               " CORVANE_TEST_OUTER_NS_mnt='" + namespace_of("mnt") + "' CORVANE_TEST_OUTER_NS_net='" +
               namespace_of("net") + "'" + (session.environment.empty() ? "" : " " + session.environment) +
               " timeout " + std::to_string(session.limit_seconds);
    // Services the bus starts on demand (the accessibility bus, the keyring)
    // outlive dbus-run-session and have written into the session's folder
    // after it was removed: with a bus, the session's processes end with it.
    const bool own_processes = session.own_processes || session.session_bus;
    if (session.own_network || session.own_mounts || own_processes)
        command += std::string(" unshare") + (session.own_network ? " --net" : "") +
                   (session.own_mounts ? " --mount --propagation private" : "") +
                   (own_processes ? " --pid --fork --kill-child --mount-proc" : "") + " --";
    command += (session.session_bus ? " dbus-run-session --config-file='" + (dir / "bus.conf").string() + "' --" : "") +
               std::string(" sh -c '") + quoted(script) + "' '" + self + "' '" + filter + "' >'" +
               (dir / "output").string() + "' 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream in(dir / "output");
    const std::string log((std::istreambuf_iterator<char>(in)), {});
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    EXPECT_EQ(status, 0) << log;
    EXPECT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << log;
    EXPECT_EQ(log.find("[  SKIPPED ]"), std::string::npos) << log;
}

}  // namespace test_support
