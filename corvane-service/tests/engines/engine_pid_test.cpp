#include "engines/engine_pid.hpp"
#include "common/log.hpp"
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/service_names.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class OrphanedEngine : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("corvane-pid-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // A small program named like an engine stands in for the engine.
        fs::copy_file("/bin/sleep", dir_ / "openvpn");
        sink_ = std::make_shared<corvane_common::logging::MemorySink>();
        corvane_common::logging::install(
            {corvane_common::logging::Filter::parse("info"), corvane_common::logging::Colour::never, sink_});
    }
    void TearDown() override {
        for (auto& child : children_) (void)child.terminate_and_wait();
        fs::remove_all(dir_);
    }
    // Returns once the program's image runs: the spawn comes back after the exec.
    platform::process::Child& start(const fs::path& program) {
        platform::process::SpawnOptions options;
        options.program = program;
        options.args = {"30"};
        auto child = platform::process::spawn(options);
        EXPECT_TRUE(child.has_value());
        children_.push_back(std::move(*child));
        return children_.back();
    }
    // The file a connect writes for that engine.
    static std::string record(const platform::process::Child& engine) {
        return engines::EnginePid::record(engine.process());
    }
    fs::path pid_file(const std::string& content) {
        fs::path p = dir_ / "openvpn.pid";
        std::ofstream(p) << content;
        return p;
    }
    fs::path dir_;
    std::vector<platform::process::Child> children_;
    std::shared_ptr<corvane_common::logging::MemorySink> sink_;
};

}  // namespace

TEST_F(OrphanedEngine, OurEngineIsKilled) {
    auto& engine = start(dir_ / "openvpn");
    const std::string written = record(engine);
    ASSERT_NE(written.find('\n'), std::string::npos) << written;
    EXPECT_TRUE(engines::EnginePid::check_and_kill(pid_file(written + "\r\n"), "openvpn.exe"));
    EXPECT_NE(engine.wait().value(), 0u);  // ended by a signal, not by itself
    EXPECT_TRUE(sink_->messages().empty());
}

// OpenVPN removes its routes only when it ends by itself: it is asked first,
// and ended by force only when it does not go within the grace.
TEST_F(OrphanedEngine, AnEngineThatTidiesUpIsAskedToExitFirst) {
    constexpr engines::ExitGrace kGrace{100ms, 100ms};
    auto& asked = start(dir_ / "openvpn");
    EXPECT_TRUE(engines::EnginePid::check_and_kill(pid_file(record(asked)), "openvpn.exe", kGrace));
    EXPECT_EQ(asked.wait().value(), 128u + SIGTERM);

    // One that ignores the request: the signal disposition survives the exec.
    platform::process::SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", "trap '' TERM; exec " + (dir_ / "openvpn").string() + " 30"};
    auto deaf = platform::process::spawn(options);
    ASSERT_TRUE(deaf.has_value());
    children_.push_back(std::move(*deaf));
    auto& stubborn = children_.back();
    const auto image = "/proc/" + std::to_string(stubborn.pid()) + "/exe";
    for (int i = 0; i < 1000 && fs::read_symlink(image) != dir_ / "openvpn"; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(fs::read_symlink(image), dir_ / "openvpn");
    EXPECT_TRUE(engines::EnginePid::check_and_kill(pid_file(record(stubborn)), "openvpn.exe", kGrace));
    EXPECT_EQ(stubborn.wait().value(), 128u + SIGKILL);
}

TEST_F(OrphanedEngine, EngineWhoseFileWasReplacedIsStillOurs) {
    auto& engine = start(dir_ / "openvpn");
    fs::remove(dir_ / "openvpn");
    fs::copy_file("/bin/sleep", dir_ / "openvpn");
    EXPECT_TRUE(engines::EnginePid::check_and_kill(pid_file(record(engine)), "openvpn.exe"));
}

TEST_F(OrphanedEngine, ForeignProcessIsLeftAlone) {
    auto& other = start("/bin/sleep");
    // Its very start is recorded: the name alone tells it from an engine.
    EXPECT_FALSE(engines::EnginePid::check_and_kill(pid_file("+" + record(other)), "openvpn.exe"));
    EXPECT_FALSE(other.try_wait().value().has_value());
    EXPECT_EQ(sink_->messages(),
              std::vector<std::string>{"PID " + std::to_string(other.pid()) +
                                       " from Some(\"openvpn.pid\") is not our openvpn.exe any more, left alone"});
}

// A live process of the engine's image is ours only when it is the very
// start the file records: not that image started again under the reused
// id, not the same start ticks in another boot, not a file of an earlier
// build that holds no start. The wall clock plays no part: a file that
// looks written long after (or before) the start still names its engine.
TEST_F(OrphanedEngine, OnlyTheStartTheFileRecordsIsEnded) {
    auto& engine = start(dir_ / "openvpn");
    const auto identity = engine.process().start_identity();
    ASSERT_TRUE(identity.has_value());
    const auto colon = identity->rfind(':');
    ASSERT_NE(colon, std::string::npos) << *identity;
    const std::string boot = identity->substr(0, colon);
    const uint64_t ticks = std::stoull(identity->substr(colon + 1));
    std::string other_boot = boot;
    other_boot.front() = other_boot.front() == '0' ? '1' : '0';
    const std::string pid = std::to_string(engine.pid());
    const std::string left_alone = "PID " + pid + " from Some(\"openvpn.pid\") is not our openvpn.exe any more, left alone";
    const struct {
        const char* name;
        std::string content;
    } others[] = {
        {"an earlier build's file", pid},
        {"an empty identity", pid + "\n"},
        {"a later start in this boot", pid + "\n" + boot + ":" + std::to_string(ticks + 1)},
        {"an earlier start in this boot", pid + "\n" + boot + ":" + std::to_string(ticks - 1)},
        {"the same ticks in another boot", pid + "\n" + other_boot + ":" + std::to_string(ticks)},
        {"the boot alone", pid + "\n" + boot},
        {"more after the identity", pid + "\n" + *identity + "\nx"},
    };
    for (const auto& c : others) {
        sink_->clear();
        EXPECT_FALSE(engines::EnginePid::check_and_kill(pid_file(c.content), "openvpn.exe")) << c.name;
        EXPECT_FALSE(engine.try_wait().value().has_value()) << c.name;
        EXPECT_EQ(sink_->messages(), std::vector<std::string>{left_alone}) << c.name;
    }

    const fs::path file = pid_file(pid + "\n" + *identity);
    fs::last_write_time(file, fs::last_write_time(file) - 1h);
    EXPECT_TRUE(engines::EnginePid::check_and_kill(file, "openvpn.exe"));
    EXPECT_NE(engine.wait().value(), 0u);
}

TEST_F(OrphanedEngine, UnparsablePidFilesTouchNothing) {
    const struct {
        const char* content;
        bool logs;
    } cases[] = {{"0", true}, {"-5", false}, {"", false}, {"12a", false}, {"4294967296", false}, {"++1", false}};
    for (const auto& c : cases) {
        sink_->clear();
        EXPECT_FALSE(engines::EnginePid::check_and_kill(pid_file(c.content), "openvpn.exe")) << c.content;
        EXPECT_EQ(sink_->messages().size(), c.logs ? 1u : 0u) << c.content;
    }
    EXPECT_FALSE(engines::EnginePid::check_and_kill(dir_ / "missing.pid", "openvpn.exe"));
}
