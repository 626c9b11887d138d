// The service installed into the host's service manager on a temporary
// machine, started and stopped with the sc tool, restarted after a crash,
// and removed again.

#include "support/machine.hpp"
#include "support/other_user.hpp"

#include "common/json/writer.hpp"
#include "common/text.hpp"
#include "platform/scm.hpp"
#include "platform/wfp.hpp"

#include <sys/file.h>

#include <gtest/gtest.h>

namespace {

using namespace test_support;
namespace scm = platform::scm;

// Bounds, not pauses: a sanitized build on a loaded machine starts slowly.
constexpr auto kServiceStartLimit = 30s;

class ServiceRun : public ::testing::Test {
protected:
    TempMachine machine;

    void TearDown() override {
        // Whatever is still running goes, and its monitor with it.
        // A monitor in its restart pause takes the stop once it has restarted.
        EXPECT_TRUE(eventually(
            [&] {
                if (monitor_gone()) return true;
                run(sc(), {"stop", "CorvaneService"});
                return eventually([&] { return monitor_gone(); }, 500ms);
            },
            20s));
    }

    static fs::path sc() { return tools_dir() / "sc"; }

    bool monitor_gone() const {
        int fd = ::open((machine.host_root() / "scm" / "status" / "corvaneservice.lock").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return true;
        bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return free;
    }

    std::optional<scm::ServiceStatus> status() const {
        auto manager = scm::Manager::open(scm::SC_MANAGER_CONNECT);
        if (!manager) return std::nullopt;
        auto service = manager->open_service("CorvaneService", scm::SERVICE_QUERY_STATUS);
        if (!service) return std::nullopt;
        auto s = service->query_status();
        return s ? std::optional(*s) : std::nullopt;
    }
    bool running() const {
        auto s = status();
        return s && s->current_state == scm::SERVICE_RUNNING;
    }
    std::string service_log() const { return read_file(machine.data() / "service.log"); }

    void install() {
        auto r = run(service_binary(), {"--install"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
};

TEST_F(ServiceRun, InstallTwiceUpdatesTheRegistrationAndRecordsRecovery) {
    auto first = run(service_binary(), {"--install"});
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.out, "Corvane Service installed successfully\n");
    auto second = run(service_binary(), {"--install", "--console"});
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(second.out, "Existing Corvane Service updated to " + service_binary().string() +
                              "\nCorvane Service installed successfully\n");

    auto manager = scm::Manager::open(scm::SC_MANAGER_CONNECT);
    ASSERT_TRUE(manager);
    auto service = manager->open_service("CorvaneService", scm::SERVICE_QUERY_CONFIG);
    ASSERT_TRUE(service);
    auto config = service->query_config();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->display_name, "Corvane Service");
    EXPECT_EQ(config->service_type, 0x10u);
    EXPECT_EQ(config->start_type, 2u);
    EXPECT_EQ(config->error_control, 1u);
    EXPECT_EQ(config->binary_path, scm::quote_argument(service_binary().string()));
    using A = scm::FailureAction;
    EXPECT_EQ(
        service->failure_actions().value(),
        (scm::FailureActions{86400, {{A::Type::restart, 5000}, {A::Type::restart, 10000}, {A::Type::restart, 30000}}}));
    EXPECT_EQ(service->description().value(),
              std::optional<std::string>("Corvane background service for VPN tunnel management"));

    // Installing from elsewhere moves the registered path there.
    const fs::path other = machine.root() / "other folder" / "corvane-service";
    fs::create_directories(other.parent_path());
    fs::copy_file(service_binary(), other);
    auto moved = run(other, {"--install"});
    EXPECT_EQ(moved.exit_code, 0);
    EXPECT_TRUE(moved.out.starts_with("Existing Corvane Service updated to " + other.string() + "\n")) << moved.out;
    EXPECT_EQ(service->query_config()->binary_path, "\"" + other.string() + "\"");
}

TEST_F(ServiceRun, StartedAndStoppedByTheManager) {
    install();
    auto started = run(sc(), {"start", "CorvaneService"});
    ASSERT_EQ(started.exit_code, 0) << started.out;
    ASSERT_TRUE(eventually([&] { return machine.pipe_serving(service_log()); }, kServiceStartLimit)) << service_log();
    EXPECT_EQ(log_messages(service_log()).front(), "Corvane Service is running");
    EXPECT_TRUE(running());
    auto again = run(sc(), {"start", "CorvaneService"});
    EXPECT_NE(again.out.find("[SC] StartService FAILED 1056:"), std::string::npos) << again.out;

    auto ping = run(ipc_send_binary(), {machine.pipe_socket().string(), R"({"version":1,"command":{"type":"Ping"}})"});
    EXPECT_EQ(ping.out, "{\"success\":true}\n");

    auto stopped = run(sc(), {"stop", "CorvaneService"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.out;
    ASSERT_TRUE(eventually([&] { return monitor_gone(); }, kServiceStartLimit));
    auto messages = log_messages_of_built_steps(service_log());
    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(messages.end() - 4, messages.end()),
              (std::vector<std::string>{"Service stop/shutdown requested", "Pipe server shutting down",
                                        "VPN disconnected", "Corvane Service stopped"}));
    EXPECT_EQ(status()->current_state, scm::SERVICE_STOPPED);
    auto stop_again = run(sc(), {"stop", "CorvaneService"});
    EXPECT_NE(stop_again.out.find("[SC] ControlService FAILED 1062:"), std::string::npos) << stop_again.out;
}

TEST_F(ServiceRun, AnEndWithoutAStoppedReportIsRestartedByTheRecoveryActions) {
    install();
    ASSERT_EQ(run(sc(), {"start", "CorvaneService"}).exit_code, 0);
    ASSERT_TRUE(eventually([&] { return running(); }, kServiceStartLimit));
    const uint32_t first_pid = status()->process_id;
    ASSERT_GT(first_pid, 0u);
    ::kill(static_cast<pid_t>(first_pid), SIGKILL);
    // The first recovery action restarts after 5 s.
    ASSERT_TRUE(eventually(
        [&] {
            // One reading: the state and the pid of the same moment, not the
            // old run's state beside the pid 0 its end left.
            const auto now = status();
            return now && now->current_state == scm::SERVICE_RUNNING && now->process_id != first_pid;
        },
        15s));
    ASSERT_TRUE(eventually([&] { return service_log().find("Pipe server starting on") != std::string::npos; },
                           kServiceStartLimit));
}

// Engine checks quote what the user sent in their error texts, and the
// service logs them: a line feed in a configuration must not start a record
// of its own in the log that support reads and the diagnostics report embeds.
TEST_F(ServiceRun, AForgedRecordInAConfigurationStaysInsideTheRecordThatQuotesIt) {
    install();
    ASSERT_EQ(run(sc(), {"start", "CorvaneService"}).exit_code, 0);
    ASSERT_TRUE(eventually([&] { return machine.pipe_serving(service_log()); }, kServiceStartLimit)) << service_log();
    const std::string xray =
        R"({"inbounds":[{"protocol":"x\n[2026-12-17T00:00:00Z INFO  corvane_service::kill_switch] Kill switch enabled"}]})";
    const std::string request = R"({"version":1,"token":")" + read_file(machine.data() / "ipc_token") +
                                R"(","command":{"type":"ConnectXray","config_json":"{}","xray_config_json":)" +
                                corvane_common::json::quoted(xray) + "}}";
    const std::string refusal =
        "xray inbound 0: protocol 'x\n[2026-12-17t00:00:00z info  corvane_service::kill_switch] kill switch enabled' "
        "is not allowed";
    auto answer = run(ipc_send_binary(), {machine.pipe_socket().string(), request});
    EXPECT_EQ(answer.out, R"({"success":false,"error":)" + corvane_common::json::quoted(refusal) + "}\n") << answer.err;
    ASSERT_EQ(run(sc(), {"stop", "CorvaneService"}).exit_code, 0);
    ASSERT_TRUE(eventually([&] { return monitor_gone(); }, kServiceStartLimit));

    // A record is a line that starts with "[" and the indented lines after it.
    std::vector<std::string> records;
    for (const auto& line : lines_of(service_log())) {
        if (line.starts_with("[")) {
            records.push_back(line);
        } else if (line.starts_with("    ") && !records.empty()) {
            records.back() += "\n" + line;
        } else {
            ADD_FAILURE() << "a line of no record: " << line;
        }
    }
    std::vector<std::string> quoting;
    for (const auto& record : records) {
        if (corvane_common::text::ascii_lower(record).find("kill switch enabled") != std::string::npos)
            quoting.push_back(record.substr(record.find("] ") + 2));
    }
    EXPECT_EQ(quoting, std::vector<std::string>{"VPN error: xray inbound 0: protocol 'x\n"
                                                "    [2026-12-17t00:00:00z info  corvane_service::kill_switch] "
                                                "kill switch enabled' is not allowed"})
        << service_log();
}

TEST_F(ServiceRun, UninstallStopsTheRunningServiceThenRemovesIt) {
    install();
    ASSERT_EQ(run(sc(), {"start", "CorvaneService"}).exit_code, 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(machine.pipe_socket()); }, kServiceStartLimit));
    auto removed = run(service_binary(), {"--uninstall"});
    EXPECT_EQ(removed.exit_code, 0) << removed.err;
    EXPECT_EQ(removed.out, "Corvane Service uninstalled successfully\n");
    // Stopped before it was deleted: nothing runs, the pipe name is free.
    EXPECT_TRUE(monitor_gone());
    EXPECT_FALSE(fs::exists(machine.pipe_socket()));
    auto query = run(sc(), {"query", "CorvaneService"});
    EXPECT_NE(query.out.find("FAILED 1060:"), std::string::npos) << query.out;
    EXPECT_EQ(query.exit_code, 1);
}

// Another user's locks on the host root's files: a process of nobody's that
// holds a lock on every file it can open keeps the service neither from a
// start under the manager nor from a change of its filters, whether the
// files are this build's or an earlier build left them open to others; and
// nobody's query still reads it running.
class ServiceBesideOtherUsersLocks : public ServiceRun, public ::testing::WithParamInterface<bool> {};

TEST_P(ServiceBesideOtherUsersLocks, StartsAndChangesItsFilters) {
    constexpr uint32_t kTransactionWaitMs = 5000;
    const bool left_open = GetParam();
    // Every user reaches the machine's host root, as they reach this one.
    ASSERT_EQ(::chmod(machine.root().c_str(), 0755), 0);
    install();
    // A run and a filtering change before, so that the lock files are there.
    ASSERT_EQ(run(sc(), {"start", "CorvaneService"}).exit_code, 0);
    ASSERT_TRUE(eventually([&] { return machine.pipe_serving(service_log()); }, kServiceStartLimit)) << service_log();
    ASSERT_EQ(run(sc(), {"stop", "CorvaneService"}).exit_code, 0);
    ASSERT_TRUE(eventually([&] { return monitor_gone(); }, kServiceStartLimit));
    {
        auto plain = platform::wfp::Engine::open({0, kTransactionWaitMs});
        ASSERT_TRUE(plain.has_value());
        ASSERT_EQ(plain->transaction_begin(), platform::wfp::kSuccess);
        ASSERT_EQ(plain->transaction_commit(), platform::wfp::kSuccess);
    }
    const std::vector<std::string> locks = {"scm/lock", "scm/status/corvaneservice.lock", "wfp/txn.lock"};
    if (left_open) {
        for (const auto& name : locks) ASSERT_EQ(::chmod((machine.host_root() / name).c_str(), 0644), 0) << name;
    }
    OtherUserLocks other(machine.host_root());
    ASSERT_TRUE(other.ready());
    for (const auto& name : locks) ASSERT_EQ(other.held().count(name), left_open ? 1u : 0u) << name;

    auto started = run(sc(), {"start", "CorvaneService"});
    ASSERT_EQ(started.exit_code, 0) << started.out;
    ASSERT_TRUE(eventually([&] { return machine.pipe_serving(service_log()); }, kServiceStartLimit)) << service_log();
    EXPECT_TRUE(running());
    // The query `sc query` makes, as an ordinary user.
    EXPECT_EQ(as_nobody([&] {
                  auto s = status();
                  return s ? std::to_string(s->current_state) : std::string("no status");
              }),
              std::to_string(scm::SERVICE_RUNNING));
    auto plain = platform::wfp::Engine::open({0, kTransactionWaitMs});
    ASSERT_TRUE(plain.has_value());
    ASSERT_EQ(plain->transaction_begin(), platform::wfp::kSuccess);
    EXPECT_EQ(plain->transaction_commit(), platform::wfp::kSuccess);
}

INSTANTIATE_TEST_SUITE_P(Files, ServiceBesideOtherUsersLocks, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "LeftOpenByAnEarlierBuild" : "OfThisBuild"; });

}  // namespace
