// The monitor a start leaves behind, as its callers rely on it: a process
// of its own, started afresh while the starter's other threads run, that
// holds the service's lock itself in a session of its own; the answer on
// its ready pipe; the starter's environment passed on to the service; a
// stop that reaches the service as SIGTERM; and the restart of a service
// that ended without reporting "stopped", as its failure actions say.

#include "platform/scm.hpp"

#include "support/busy_allocator.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace scm_monitor_test {
namespace {

namespace fs = std::filesystem;
namespace scm = platform::scm;
using namespace std::chrono_literals;

constexpr const char* kService = "CorvaneMonitorProbe";
constexpr const char* kLockFile = "scm/status/corvanemonitorprobe.lock";
constexpr const char* kMarkVariable = "CORVANE_SCM_TEST_MARK";
// A bound, not a pause: a loaded machine starts a process slowly.
constexpr auto kStateLimit = 20s;
constexpr auto kStatePoll = 10ms;
constexpr uint32_t kEveryRight = scm::SERVICE_QUERY_CONFIG | scm::SERVICE_CHANGE_CONFIG | scm::SERVICE_QUERY_STATUS |
                                 scm::SERVICE_START | scm::SERVICE_STOP | scm::DELETE;

const fs::path kMonitorProgram = fs::path(CORVANE_BUILD_DIR) / "bin" / "tools" / "scm_monitor";

// A service that reaches its dispatcher's channel, reports running, writes
// the variable it was given into `mark`, and on SIGTERM reports "stopped"
// and ends. Its pause runs with the channel closed, so only the shell holds it.
std::string service_command(const fs::path& mark) {
    const std::string script = "echo connect >&3; echo 'status 16 4 1 0 0 0 0' >&3; echo \"$" +
                               std::string(kMarkVariable) + "\" >'" + mark.string() +
                               "'; trap 'kill $!; echo \"status 16 1 0 0 0 0 0\" >&3; exit 0' TERM; "
                               "sleep 1000 3>&- & wait";
    return scm::quote_argument("/bin/sh") + " -c " + scm::quote_argument(script);
}

[[nodiscard]] std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The process the kernel lists as holding the lock on `path`: 0 for none.
[[nodiscard]] pid_t lock_holder(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, advisory, access, where;
        pid_t pid = 0;
        if (!(fields >> number >> kind >> advisory >> access >> pid >> where) || kind != "FLOCK") continue;
        if (where.ends_with(":" + std::to_string(st.st_ino))) return pid;
    }
    return 0;
}

class Monitor : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        char tmpl[] = "/tmp/corvane-scm-monitor-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // Set before any thread of the test starts: the environment is not
        // for changing while another thread may read it.
        ::setenv("CORVANE_HOST_ROOT", root_.c_str(), 1);
        ::setenv(kMarkVariable, "from the starter", 1);
    }
    void TearDown() override {
        if (root_.empty()) return;
        if (auto service = open_service()) {
            (void)service->control(scm::SERVICE_CONTROL_STOP);
            (void)wait_for([] { return !running(); });
            (void)service->remove();
        }
        ::unsetenv(kMarkVariable);
        ::unsetenv("CORVANE_HOST_ROOT");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    static std::optional<scm::Service> open_service() {
        auto manager = scm::Manager::open(scm::SC_MANAGER_CONNECT);
        if (!manager) return std::nullopt;
        auto service = manager->open_service(kService, kEveryRight);
        return service ? std::optional(std::move(*service)) : std::nullopt;
    }
    static std::expected<scm::Service, scm::Error> create(const std::string& command,
                                                          const scm::FailureActions& failure = {}) {
        auto manager = scm::Manager::open(scm::SC_MANAGER_CONNECT | scm::SC_MANAGER_CREATE_SERVICE);
        if (!manager) return std::unexpected(manager.error());
        scm::ServiceConfig config;
        config.display_name = "Monitor probe";
        config.binary_path = command;
        auto service = manager->create_service(kService, config, kEveryRight);
        if (service && !failure.actions.empty()) {
            if (auto set = service->set_failure_actions(failure); !set) return std::unexpected(set.error());
        }
        return service;
    }
    [[nodiscard]] static scm::ServiceStatus status() {
        auto service = open_service();
        if (!service) return {};
        return service->query_status().value_or(scm::ServiceStatus{});
    }
    [[nodiscard]] static bool running() { return status().current_state == scm::SERVICE_RUNNING; }
    template <typename Condition>
    [[nodiscard]] static bool wait_for(Condition condition) {
        const auto deadline = std::chrono::steady_clock::now() + kStateLimit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(kStatePoll);
        }
        return true;
    }

    fs::path root_;
};

// The start comes while another thread of the starter allocates without
// pause, as a program's worker pool does: a copy of the starter made then
// could find the allocator's lock held for good.
TEST_F(Monitor, AStartBesideABusyThreadLeavesAMonitorOfItsOwnThatHoldsTheLock) {
    const fs::path mark = root_ / "mark";
    auto service = create(service_command(mark));
    ASSERT_TRUE(service) << service.error().text;

    auto started = [&] {
        test_support::BusyAllocator busy;
        return service->start({});
    }();
    ASSERT_TRUE(started) << started.error().text;
    const auto service_pid = static_cast<pid_t>(started->process_id);
    ASSERT_GT(service_pid, 0);
    ASSERT_TRUE(wait_for([] { return running(); }));
    EXPECT_EQ(status().process_id, static_cast<uint32_t>(service_pid));

    const pid_t holder = lock_holder(root_ / kLockFile);
    ASSERT_GT(holder, 0);
    EXPECT_NE(holder, ::getpid());
    EXPECT_NE(holder, service_pid);
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(holder) + "/exe", ec), fs::canonical(kMonitorProgram));
    EXPECT_EQ(::getsid(holder), holder) << "the monitor leads a session of its own";
    ASSERT_TRUE(wait_for([&] { return read_file(mark) == "from the starter\n"; })) << read_file(mark);

    auto again = service->start({});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, scm::ERROR_SERVICE_ALREADY_RUNNING);

    // A stop is SIGTERM to the service, which reports "stopped": no restart.
    ASSERT_TRUE(service->control(scm::SERVICE_CONTROL_STOP));
    ASSERT_TRUE(wait_for([&] { return lock_holder(root_ / kLockFile) == 0; }));
    EXPECT_EQ(status().current_state, scm::SERVICE_STOPPED);
    EXPECT_EQ(::kill(service_pid, 0), -1);
}

// The first failure restarts, the second is left alone: the actions are
// taken in their order, the last one for every later failure.
TEST_F(Monitor, AnEndWithoutAStoppedReportIsHandledAsTheFailureActionsSay) {
    using A = scm::FailureAction;
    auto service = create(service_command(root_ / "mark"), {86400, {{A::Type::restart, 0}, {A::Type::none, 0}}});
    ASSERT_TRUE(service) << service.error().text;
    auto started = service->start({});
    ASSERT_TRUE(started) << started.error().text;
    ASSERT_TRUE(wait_for([] { return running(); }));
    const uint32_t first = status().process_id;
    ASSERT_GT(first, 0u);
    const pid_t monitor = lock_holder(root_ / kLockFile);
    ASSERT_GT(monitor, 0);

    ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
    ASSERT_TRUE(wait_for([&] {
        const auto now = status();  // one reading: the state and the pid of the same moment
        return now.current_state == scm::SERVICE_RUNNING && now.process_id != first;
    }));
    EXPECT_EQ(lock_holder(root_ / kLockFile), monitor) << "the same monitor restarts it";

    const auto second = static_cast<pid_t>(status().process_id);
    ASSERT_GT(second, 0);
    ASSERT_EQ(::kill(second, SIGKILL), 0);
    ASSERT_TRUE(wait_for([&] { return lock_holder(root_ / kLockFile) == 0; }));
    EXPECT_EQ(status().current_state, scm::SERVICE_STOPPED);
}

// What the monitor says on the ready pipe when the service never ran or
// never reached its dispatcher.
TEST_F(Monitor, TheStarterHearsWhyAStartFailed) {
    struct Case {
        const char* name;
        std::string command;
        uint32_t code;
    };
    const Case cases[] = {
        {"no such program", scm::quote_argument((root_ / "absent").string()), 2},
        {"ends before its dispatcher", scm::quote_argument("/bin/true"), scm::ERROR_SERVICE_REQUEST_TIMEOUT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto service = create(c.command);
        ASSERT_TRUE(service) << service.error().text;
        auto started = service->start({});
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().code, c.code);
        ASSERT_TRUE(wait_for([&] { return lock_holder(root_ / kLockFile) == 0; }));
        EXPECT_EQ(status().current_state, scm::SERVICE_STOPPED);
        ASSERT_TRUE(service->remove());
    }
}

}  // namespace
}  // namespace scm_monitor_test
