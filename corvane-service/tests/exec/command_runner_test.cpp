// The command runner against real programs: small shell scripts.

#include "exec/command_runner.hpp"
#include "exec/console_output.hpp"

#include "common/log.hpp"
#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/service_names.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Runs real programs through CommandRunner, most of them shell scripts wrapped by this helper, and
// checks exit codes, both output streams, time limits, start failures and inherited descriptors.
// Scripts that must be observed afterwards write their process ids to files in the test's own
// folder, and the tests then ask the system whether those processes still exist. Processes that
// outlive a run are adopted by the test process and ended in TearDown. The runner returns raw
// bytes; decode_console_output, tested last, turns such bytes into UTF-8.
Command shell(std::string script) { return Command{"/bin/sh", {"-c", std::move(script)}}; }

class RunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Orphaned grandchildren come back to this process so they can be
        // reaped here; nothing else reaps orphans on these machines.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        // The process id and the test name keep parallel runs apart. A folder left by an earlier
        // process with the same id is removed first.
        dir_ = fs::temp_directory_path() / ("corvane-cmd-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        sink_ = std::make_shared<corvane_common::logging::MemorySink>();
        corvane_common::logging::install(corvane_common::logging::Config{
            corvane_common::logging::Filter::parse("info"), corvane_common::logging::Colour::never, sink_});
    }
    // The processes end before the folder is removed, so those killed here cannot write into it
    // during the removal. waitpid also clears the zombie that the kill leaves.
    void TearDown() override {
        // Whatever the scripts left behind has been handed to us: end it.
        for (pid_t pid : children()) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        fs::remove_all(dir_);
    }

    // Linux lists children per thread, so the lists of all threads of this process are joined. A
    // list that cannot be opened adds nothing.
    static std::vector<pid_t> children() {
        std::vector<pid_t> pids;
        for (const auto& task : fs::directory_iterator("/proc/self/task")) {
            std::ifstream in(task.path() / "children");
            pid_t pid;
            while (in >> pid) pids.push_back(pid);
        }
        return pids;
    }
    // Gives 0 when the file is missing or empty. Callers must rule that out before using kill,
    // because id 0 addresses the caller's whole process group.
    static pid_t pid_from(const fs::path& file) {
        std::ifstream in(file);
        pid_t pid = 0;
        in >> pid;
        return pid;
    }
    void write_tool(const std::string& name, const std::string& body) {
        auto path = dir_ / name;
        // The temporary stream closes the file at the end of this statement. Linux refuses to
        // execute a file that is still open for writing.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
    }

    fs::path dir_;
    std::shared_ptr<corvane_common::logging::MemorySink> sink_;
    // Tests that need their own tools assign a runner built with dir_, which then serves as the
    // tools folder.
    CommandRunner runner_;
};

struct FinishedCase {
    const char* name;
    std::string script;
    uint32_t exit_code;
    std::string out;
    std::string err;
};

// A program that ran gives a result whatever its exit code. An end by signal is reported as 128
// plus the signal number, so SIGTERM (15) gives 143 and SIGKILL (9) gives 137.
TEST_F(RunnerTest, FinishedProgramsReportCodeAndSeparateStreams) {
    // Octal 201 is the byte 0x81. The expected literal is split in two because "\x81b" would be
    // read as one longer hex escape.
    const FinishedCase cases[] = {
        {"silent success", "exit 0", 0, "", ""},
        {"failure is still a result", "exit 1", 1, "", ""},
        {"other code", "printf done; exit 7", 7, "done", ""},
        {"streams kept apart", "printf a; printf b >&2", 0, "a", "b"},
        {"terminated by a signal", "printf x; kill -TERM $$", 128 + SIGTERM, "x", ""},
        {"killed by a signal", "kill -KILL $$", 128 + SIGKILL, "", ""},
        {"standard input is empty", "cat; printf end", 0, "end", ""},
        {"console bytes come back raw", "printf '\\201b'", 0,
         "\x81"
         "b",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // cat ends only when its input does, so an open standard input would run into this limit.
        auto result = runner_.run_with_timeout(shell(c.script), 10);
        ASSERT_TRUE(result.has_value()) << result.error().text;
        EXPECT_EQ(result->exit_code, c.exit_code);
        EXPECT_EQ(result->stdout_bytes, c.out);
        EXPECT_EQ(result->stderr_bytes, c.err);
    }
    EXPECT_TRUE(sink_->lines().empty());
}

// Both streams are far larger than a pipe's buffer, so they have to be drained while the program
// runs. Reading standard output to its end first would hang: the shell keeps it open while it is
// blocked on writing standard error.
TEST_F(RunnerTest, MegabytesOnBothStreamsArriveWhole) {
    auto result = runner_.run_with_timeout(
        shell("head -c 3000000 /dev/zero | tr '\\000' o; head -c 2000000 /dev/zero | tr '\\000' e >&2"), 30);
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(result->exit_code, 0u);
    EXPECT_EQ(result->stdout_bytes, std::string(3000000, 'o'));
    EXPECT_EQ(result->stderr_bytes, std::string(2000000, 'e'));
}

TEST_F(RunnerTest, ArgumentsReachTheProgramAsGivenWithoutAShell) {
    runner_ = CommandRunner(dir_);
    // The brackets show where each argument begins and ends: "a b" stays one argument, $HOME is
    // not expanded, and the empty argument appears as [].
    write_tool("sc", R"(for a in "$@"; do printf '[%s]' "$a"; done)");
    auto result = runner_.run_with_timeout(Command{"sc", {"description", "a b", "$HOME", "x;y", ""}}, 10);
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(result->stdout_bytes, "[description][a b][$HOME][x;y][]");
}

TEST_F(RunnerTest, AtTheLimitOnlyTheProgramIsEndedAndTheTextNamesItAsGiven) {
    runner_ = CommandRunner(dir_);
    // $$ is the id of the shell running the script, which is the process the runner started.
    write_tool("route", "echo $$ > \"$1\"; sleep 30");
    struct Case {
        const char* name;
        Command command;
        fs::path pid_file;
        std::string text;
    };
    const Case cases[] = {
        // A system tool: resolved to the tools folder, named by its bare name.
        {"system tool", Command{"route", {(dir_ / "route.pid").string()}}, dir_ / "route.pid",
         "route did not finish within 1 s"},
        // A descendant keeps both pipes open: the runner must not wait for it.
        {"program with a descendant",
         shell("echo $$ > " + (dir_ / "sh.pid").string() + "; sleep 30 & echo $! > " +
               (dir_ / "grandchild.pid").string() + "; wait"),
         dir_ / "sh.pid", "/bin/sh did not finish within 1 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case must leave exactly one line, so the previous case's warning has to go.
        sink_->clear();
        auto started = Clock::now();
        auto result = runner_.run_with_timeout(c.command, 1);
        auto took = Clock::now() - started;
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, CommandError::Kind::timed_out);
        EXPECT_EQ(result.error().text, c.text);
        // Only a lower bound is checked, so a slow machine cannot fail the test.
        EXPECT_GE(took, milliseconds(1000));
        ASSERT_EQ(sink_->lines().size(), 1u);
        EXPECT_NE(sink_->lines()[0].find("WARN  corvane_service::cmd] " + c.text + ", killed\n"), std::string::npos)
            << sink_->lines()[0];
        // The program itself is gone (reaped: its id no longer exists), the
        // runner having ended it rather than waited for its 30 s.
        pid_t pid = pid_from(c.pid_file);
        ASSERT_GT(pid, 0);
        // Signal 0 delivers nothing and only asks whether the id exists. It succeeds for a zombie
        // too, so -1 shows that the program was also waited for.
        EXPECT_EQ(::kill(pid, 0), -1);
    }
    // The descendant that holds both pipes still runs: the runner returned
    // without waiting for the pipes to close.
    pid_t grandchild = pid_from(dir_ / "grandchild.pid");
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(::kill(grandchild, 0), 0);
}

TEST_F(RunnerTest, StreamHeldByADescendantComesBackEmptyAfterTwoSeconds) {
    auto grandchild_file = dir_ / "grandchild.pid";
    auto started = Clock::now();
    // The shell exits at once with 3, but the background sleep keeps its standard output. The
    // sleep's standard error goes to /dev/null, so that pipe closes with the shell and "b"
    // arrives.
    auto result = runner_.run_with_timeout(shell("printf partial; sleep 30 2>/dev/null & echo $! > " +
                                                 grandchild_file.string() + "; printf b >&2; exit 3"),
                                           10);
    auto took = Clock::now() - started;
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(result->exit_code, 3u);
    EXPECT_EQ(result->stdout_bytes, "");  // never partial
    EXPECT_EQ(result->stderr_bytes, "b");
    // This wait is for the stream and is separate from the 10 s limit on the program, so the call
    // still succeeds with the exit code.
    EXPECT_GE(took, milliseconds(2000));
    // The descendant still holds standard output: the runner gave up on the
    // stream instead of waiting for it to close.
    pid_t grandchild = pid_from(grandchild_file);
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(::kill(grandchild, 0), 0);
}

// A failed start comes back as an error with the system's code, not as an exit code such as the
// 127 a shell would give. This holds for a full path, an unknown bare name and a tool absent from
// the tools folder.
TEST_F(RunnerTest, MissingProgramIsASpawnError) {
    runner_ = CommandRunner(dir_);  // holds no "reg"
    const Command cases[] = {
        {"/nonexistent/corvane-program", {}},
        {"corvane-no-such-program", {"x"}},
        {"reg", {"query", "HKLM\\SYSTEM"}},
    };
    for (const auto& command : cases) {
        SCOPED_TRACE(command.program);
        auto result = runner_.run_with_timeout(command, 10);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, CommandError::Kind::spawn_failed);
        EXPECT_EQ(result.error().code, ENOENT);
        EXPECT_FALSE(result.error().text.empty());
    }
}

TEST_F(RunnerTest, NoDescriptorOfTheServiceReachesTheProgram) {
    // Deliberately without close-on-exec, low and high.
    int low = ::open("/dev/null", O_RDONLY);
    // Were it below 3, it would be one of the standard streams, which the program has anyway, and
    // the test would prove nothing.
    ASSERT_GE(low, 3);
    // dup2 leaves close-on-exec off on the new descriptor. The gap up to 250 catches a runner that
    // closes only the first few.
    int high = ::dup2(low, 250);
    ASSERT_EQ(high, 250);
    auto result = runner_.run_with_timeout(shell("ls /proc/$$/fd"), 10);
    ::close(low);
    ::close(high);
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(result->stdout_bytes, "0\n1\n2\n");
}

struct DecodeCase {
    const char* name;
    std::string bytes;
    std::string text;
};

// Text that is valid UTF-8 is returned unchanged. Otherwise the bytes are read in the OEM code
// page: 0x81 cannot begin a UTF-8 character, so "\x81" becomes C3 BC, the letter ü, and the ASCII
// around it stays the same.
TEST(DecodeConsoleOutput, Utf8AsItIsOtherwiseTheOemCodePage) {
    const DecodeCase cases[] = {
        {"empty", "", ""},
        {"ascii", "Successfully processed 3 files\r\n", "Successfully processed 3 files\r\n"},
        {"utf-8 with letters beyond ascii", "Zugriff verweigert: Grüße \xE2\x80\x94 ok",
         "Zugriff verweigert: Grüße \xE2\x80\x94 ok"},
        {"oem u-umlaut",
         "\x81"
         "b",
         "\xC3\xBC"
         "b"},
        {"oem line", "Zugriff verweigert f\x81r C:\\x\r\n", "Zugriff verweigert f\xC3\xBCr C:\\x\r\n"},
        {"oem box and accents", "\x82\x8A\xC9", "\xC3\xA9\xC3\xA8\xE2\x95\x94"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_console_output(c.bytes), c.text);
    }
}

}  // namespace
