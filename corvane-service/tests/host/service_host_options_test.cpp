// The command line through the real binary, and the log preparation of a
// start in service mode.

#include "support/machine.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {

using namespace test_support;

constexpr std::string_view kUsage =
    "Usage: corvane-service [--install | --uninstall [--keep-state] | --console | --version]\n"
    "Without an option it runs as the service (started by the system).";

class Options : public ::testing::Test {
protected:
    TempMachine machine;
};

TEST_F(Options, VersionHelpAndUnknownOptions) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string out;
        std::string err;
    };
    const std::string unknown_tail = std::string(kUsage) + "\n";
    const std::vector<Case> cases = {
        {{"-V"}, 0, "corvane-service 1.0.4\n", ""},
        {{"--version", "--install"}, 0, "corvane-service 1.0.4\n", ""},
        {{"-h"}, 0, std::string(kUsage) + "\n", ""},
        {{"--help"}, 0, std::string(kUsage) + "\n", ""},
        {{"--INSTALL"}, 2, "", "Unknown option '--INSTALL'.\n" + unknown_tail},
        {{"install"}, 2, "", "Unknown option 'install'.\n" + unknown_tail},
        {{"--keep-state", "--uninstall"}, 2, "", "Unknown option '--keep-state'.\n" + unknown_tail},
        {{"--install=1"}, 2, "", "Unknown option '--install=1'.\n" + unknown_tail},
        {{"-v"}, 2, "", "Unknown option '-v'.\n" + unknown_tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        auto r = run(service_binary(), c.args);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    // None of these touches the machine.
    EXPECT_TRUE(fs::is_empty(machine.program_data()));
    EXPECT_TRUE(fs::is_empty(machine.host_root()));
}

TEST_F(Options, ServiceModeByHandRotatesAndCleansTheLogsThenFails) {
    const fs::path data = machine.data();
    fs::create_directories(data / "sub");
    write_file(data / "service.log", "the last run\n");
    write_file(data / "service.previous.log", "the run before\n");
    for (auto name : {"old.log", "a.b.log", ".log", "x.LOG", "notes.txt", "service.log.1", "other.log.1"})
        write_file(data / name, "x");
    write_file(data / "sub" / "y.log", "x");

    auto r = run(service_binary(), {});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    EXPECT_EQ(read_file(data / "service.previous.log"), "the last run\n");
    EXPECT_FALSE(fs::exists(data / "old.log"));
    EXPECT_FALSE(fs::exists(data / "a.b.log"));
    EXPECT_FALSE(fs::exists(data / "service.log.1"));
    for (auto kept : {".log", "x.LOG", "notes.txt", "other.log.1", "sub/y.log"})
        EXPECT_TRUE(fs::exists(data / kept)) << kept;

    // Started by hand, the dispatcher fails; only the new log says so.
    auto messages = log_messages(read_file(data / "service.log"));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0],
              "Service failed: The service process could not connect to the service controller. (os error 1063)");
    std::regex line(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ ERROR corvane_service\] Service failed: .*\n)");
    EXPECT_TRUE(std::regex_match(read_file(data / "service.log"), line));
}

TEST_F(Options, UninstallWithoutKeepStateDeletesLogsAndStateEvenWithoutAService) {
    const fs::path data = machine.data();
    fs::create_directories(data);
    for (auto name : {"service.log", "service.log.1", "service.previous.log", "kill_switch.json", "ipc_token"})
        write_file(data / name, "x");

    auto r = run(service_binary(), {"--uninstall"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Failed to uninstall service: The specified service does not exist as an installed service. "
                         "(os error 1060)\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(data / "service.log"));
    EXPECT_FALSE(fs::exists(data / "service.log.1"));
    EXPECT_FALSE(fs::exists(data / "service.previous.log"));
    EXPECT_FALSE(fs::exists(data / "kill_switch.json"));
    EXPECT_TRUE(fs::exists(data / "ipc_token"));
}

TEST_F(Options, KeepStateAnywhereAfterUninstallLeavesTheDataFolderAlone) {
    const fs::path data = machine.data();
    fs::create_directories(data);
    for (auto name : {"service.log", "service.previous.log", "kill_switch.json"}) write_file(data / name, "x");

    auto r = run(service_binary(), {"--uninstall", "x", "--keep-state"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.find("Could not remove the kill switch bridge"), std::string::npos);
    for (auto name : {"service.log", "service.previous.log", "kill_switch.json"}) {
        EXPECT_EQ(read_file(data / name), "x") << name;
    }
}

}  // namespace
