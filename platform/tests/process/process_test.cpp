// Processes on the host: real programs, real signals, real /proc.

#include "platform/process.hpp"
#include "platform/app_groups_testing.hpp"
#include "platform/clock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace platform::process;
using std::chrono::milliseconds;

SpawnOptions program(fs::path path) {
    SpawnOptions options;
    options.program = std::move(path);
    return options;
}

SpawnOptions shell(std::string script) {
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", std::move(script)};
    return options;
}

std::string read_all(UniqueFd fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// True when no process holds the pipe's write end any more: the child and
// everything it started are gone.
bool writers_gone(const UniqueFd& read_end) {
    pollfd p{read_end.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
}

// Waits (bounded) until the process runs `image`, so a script has reached
// the program it runs.
bool runs_image(const Process& process, const fs::path& image) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (process.image_path().value_or(fs::path()) == image) return true;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return false;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("corvane-process-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A child that runs until it is ended; ended and reaped when the test ends.
    Child& sleeper() {
        SpawnOptions options;
        options.program = "sleep";
        options.args = {"30"};
        auto child = spawn(options);
        EXPECT_TRUE(child.has_value());
        sleepers_.push_back(std::make_unique<Child>(std::move(*child)));
        return *sleepers_.back();
    }

    fs::path dir_;
    std::vector<std::unique_ptr<Child>> sleepers_;

public:
    ~ProcessTest() override {
        for (auto& c : sleepers_) (void)c->terminate_and_wait();
    }
};

TEST_F(ProcessTest, ExitCodesFollowTheWindowsReading) {
    struct Case {
        const char* name;
        std::string script;
        bool terminate_after_start;
        uint32_t exit_code;
    };
    const Case cases[] = {
        {"own code", "exit 5", false, 5},
        {"signal from elsewhere", "kill -TERM $$", false, 128 + SIGTERM},
        {"kill from elsewhere is not ours", "kill -KILL $$", false, 128 + SIGKILL},
        // exec: the shell would otherwise fork, and only it would be ended.
        {"ended by terminate", "exec sleep 30", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = shell(c.script);
        options.stdout_stream = Stdio::pipe();
        auto child = spawn(options);
        ASSERT_TRUE(child.has_value()) << child.error().text;
        const UniqueFd out = child->take_stdout();
        if (c.terminate_after_start) {
            EXPECT_TRUE(runs_image(child->process(), fs::canonical("/usr/bin/sleep")));
            ASSERT_TRUE(child->terminate().has_value());
        }
        auto code = child->wait();
        ASSERT_TRUE(code.has_value()) << code.error().text;
        EXPECT_EQ(*code, c.exit_code);
        EXPECT_TRUE(writers_gone(out)) << "a process the child started outlived it";
        // Asking again, or ending an ended process, changes nothing.
        EXPECT_TRUE(child->terminate().has_value());
        auto again = child->try_wait();
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->value_or(999), c.exit_code);
    }
}

TEST_F(ProcessTest, TerminateAfterAnOwnExitKeepsTheOwnCode) {
    auto child = spawn(shell("exit 0"));
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE(child->process().wait_exit_for(milliseconds(5000)).value_or(false));
    EXPECT_TRUE(child->terminate().has_value());
    EXPECT_EQ(child->wait().value_or(999), 0u);
}

TEST_F(ProcessTest, TryWaitDoesNotBlockAndBoundedWaitsEnd) {
    Child& child = sleeper();
    auto running = child.try_wait();
    ASSERT_TRUE(running.has_value());
    EXPECT_FALSE(running->has_value());
    EXPECT_FALSE(child.process().has_exited());
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(child.process().wait_exit_for(milliseconds(100)).value_or(true), false);
    EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(100));
    EXPECT_EQ(child.terminate_and_wait().value_or(999), 1u);
}

TEST_F(ProcessTest, StreamsToPipesFilesAndAFolder) {
    for (bool grouped : {false, true}) {
        SCOPED_TRACE(grouped ? "in its group" : "plain");
        {
            SpawnOptions options;
            options.program = "cat";
            options.stdin_stream = Stdio::pipe();
            options.stdout_stream = Stdio::pipe();
            options.app_id_group = grouped;
            auto child = spawn(options);
            ASSERT_TRUE(child.has_value()) << child.error().text;
            UniqueFd in = child->take_stdin();
            ASSERT_TRUE(in);
            ASSERT_EQ(::write(in.get(), "hello", 5), 5);
            in.reset();
            EXPECT_EQ(read_all(child->take_stdout()), "hello");
            EXPECT_FALSE(child->take_stdout());  // taken once
            EXPECT_EQ(child->wait().value_or(999), 0u);
        }
        {
            auto log = dir_ / "engine.log";
            std::ofstream(log) << "old\n";
            auto options = shell("pwd; echo err >&2");
            options.working_dir = dir_;
            options.stdout_stream = Stdio::file(log, /*append=*/true);
            options.stderr_stream = Stdio::file(dir_ / "err.log");
            options.app_id_group = grouped;
            auto child = spawn(options);
            ASSERT_TRUE(child.has_value()) << child.error().text;
            EXPECT_EQ(child->wait().value_or(999), 0u);
            EXPECT_EQ(read_file(log), "old\n" + dir_.string() + "\n");
            EXPECT_EQ(read_file(dir_ / "err.log"), "err\n");
            EXPECT_EQ(fs::status(dir_ / "err.log").permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write);
            fs::remove(dir_ / "err.log");
        }
        {
            // Opened here before the start: the child writes to the same file.
            auto log = dir_ / "opened.log";
            std::ofstream(log) << "old\n";
            auto out = Stdio::open_output(log);
            auto err = Stdio::open_output(log, /*append=*/true);
            ASSERT_TRUE(out && err);
            EXPECT_EQ(read_file(log), "");
            auto options = shell("echo out; echo err >&2");
            options.stdout_stream = *out;
            options.stderr_stream = *err;
            options.app_id_group = grouped;
            auto child = spawn(options);
            ASSERT_TRUE(child.has_value()) << child.error().text;
            EXPECT_EQ(child->wait().value_or(999), 0u);
            EXPECT_EQ(read_file(log), "out\nerr\n");
            fs::remove(log);
        }
    }
    fs::create_directories(dir_ / "a folder");
    auto folder = Stdio::open_output(dir_ / "a folder");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().code, EISDIR);
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    auto fifo = Stdio::open_output(dir_ / "fifo");  // no reader: at once, not waited for
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().code, ENXIO);
}

// The mount point of the cgroup v2 hierarchy, or empty.
fs::path cgroup2_mount() {
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        if (line.find(" - cgroup2 ") == std::string::npos) continue;
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 5; ++i) fields >> field;
        return field;
    }
    return {};
}

// Where a control group can be made (root, a cgroup v2 hierarchy), the
// process runs in one of its program's own from its first instruction, and
// the group goes once the process has been waited for.
TEST_F(ProcessTest, AnAppIdGroupHoldsTheProcessUntilItIsWaitedFor) {
    const fs::path mount = cgroup2_mount();
    const auto copy = dir_ / "engine";
    fs::copy_file("/bin/cat", copy);
    SpawnOptions options = program(copy);
    options.args = {"/proc/self/cgroup"};
    options.stdout_stream = Stdio::pipe();
    options.app_id_group = true;
    auto child = spawn(options);
    ASSERT_TRUE(child.has_value()) << child.error().text;
    const std::string groups = read_all(child->take_stdout());
    if (::geteuid() != 0 || mount.empty()) {
        EXPECT_FALSE(child->in_app_id_group());
        EXPECT_EQ(child->wait().value_or(999), 0u);
        return;
    }
    ASSERT_TRUE(child->in_app_id_group());
    const auto at = groups.find("0::/corvane-app-");
    ASSERT_NE(at, std::string::npos) << groups;
    const fs::path folder = mount / groups.substr(at + 4, groups.find('\n', at) - at - 4);
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
    EXPECT_EQ(child->wait().value_or(999), 0u);
    EXPECT_FALSE(fs::exists(folder)) << folder;
}

// Starts of one program share its group, and each removes it once its own
// process is waited for: a start that meets that removal still runs inside.
TEST_F(ProcessTest, ConcurrentStartsOfOneProgramEachRunInItsGroup) {
    if (::geteuid() != 0 || cgroup2_mount().empty()) GTEST_SKIP() << "no control groups here";
    const auto copy = dir_ / "engine";
    fs::copy_file("/bin/true", copy);
    constexpr int kStarts = 300;
    auto starts = [&](std::string& failure) {
        for (int i = 0; i < kStarts && failure.empty(); ++i) {
            SpawnOptions options = program(copy);
            options.app_id_group = true;
            auto child = spawn(options);
            if (!child) failure = child.error().text;
            else if (!child->in_app_id_group()) failure = "started outside its group";
            if (child) (void)child->wait();
        }
    };
    std::string first, second;
    std::thread other([&] { starts(second); });
    starts(first);
    other.join();
    EXPECT_EQ(first, "");
    EXPECT_EQ(second, "");
}

// Each try at the group either ends in the group or fails the start; the
// program never starts outside it, whichever try meets the failure.
TEST_F(ProcessTest, EveryTryAtTheGroupEndsInItOrFailsTheStart) {
    if (::geteuid() != 0 || cgroup2_mount().empty()) GTEST_SKIP() << "no control groups here";
    const auto copy = dir_ / "engine";
    fs::copy_file("/bin/true", copy);
    // What becomes of the group made at one try: it stays, it is gone before
    // it is entered (another start of the program removed it), or the
    // making fails.
    enum class Try { stays, gone, not_made };
    struct Case {
        const char* name;
        std::vector<Try> tries;  // the tries past the list: stays
        Try every_other = Try::stays;
        int code;  // 0: started in its group
    };
    const Case cases[] = {
        {"made at the first try", {}, Try::stays, 0},
        {"gone once, then made", {Try::gone}, Try::stays, 0},
        {"gone at every try", {}, Try::gone, ENOENT},
        {"not made at the first try", {Try::not_made}, Try::stays, EAGAIN},
        {"gone once, then not made", {Try::gone, Try::not_made}, Try::stays, EAGAIN},
        {"gone twice, then not made", {Try::gone, Try::gone, Try::not_made}, Try::stays, EAGAIN},
    };
    struct ResetHook {
        ~ResetHook() { platform::app_groups::testing::reset(); }
    } reset_hook;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t tries = 0;
        fs::path group;
        platform::app_groups::testing::set_make_hook([&](const fs::path& folder) {
            group = folder;
            const Try now = tries < c.tries.size() ? c.tries[tries] : c.every_other;
            ++tries;
            if (now == Try::stays) return 0;
            fs::remove(folder);
            return now == Try::gone ? 0 : EAGAIN;
        });
        SpawnOptions options = program(copy);
        options.app_id_group = true;
        auto child = spawn(options);
        if (c.code == 0) {
            ASSERT_TRUE(child.has_value()) << child.error().text;
            EXPECT_TRUE(child->in_app_id_group());
            EXPECT_EQ(child->wait().value_or(999), 0u);
        } else if (child) {
            ADD_FAILURE() << "started, in its group: " << child->in_app_id_group();
            (void)child->wait();
        } else {
            EXPECT_EQ(child.error().code, c.code) << child.error().text;
        }
        EXPECT_FALSE(fs::exists(group)) << group;
    }
}

TEST_F(ProcessTest, BlockedOrIgnoredSignalsHereDoNotReachTheChild) {
    sigset_t term, old_mask;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old_mask), 0);
    auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
    for (bool grouped : {false, true}) {
        SCOPED_TRACE(grouped ? "in its group" : "plain");
        auto term = shell("kill -TERM $$; exit 0");
        auto pipe = shell("kill -PIPE $$; exit 0");
        term.app_id_group = pipe.app_id_group = grouped;
        auto term_child = spawn(term);
        auto pipe_child = spawn(pipe);
        ASSERT_TRUE(term_child.has_value());
        ASSERT_TRUE(pipe_child.has_value());
        EXPECT_EQ(term_child->wait().value_or(999), 128u + SIGTERM);
        EXPECT_EQ(pipe_child->wait().value_or(999), 128u + SIGPIPE);
    }
    ::signal(SIGPIPE, old_pipe);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}


// Passed descriptors arrive as 3, 4, ... in the order given, whatever their
// numbers here (given in the reverse of those, so that moving one to its
// number could overwrite the next), and nothing else of ours beside them;
// the variables set go over this process's own, which the child keeps.
TEST_F(ProcessTest, PassedDescriptorsAndVariablesReachTheChild) {
    int first[2], second[2];
    ASSERT_EQ(::pipe2(first, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(second, O_CLOEXEC), 0);
    const UniqueFd first_in(first[0]), first_out(first[1]), second_in(second[0]), second_out(second[1]);
    ASSERT_GT(second_out.get(), first_out.get());
    const UniqueFd unpassed(::open("/dev/null", O_RDONLY));  // not close-on-exec
    for (bool grouped : {false, true}) {
        SCOPED_TRACE(grouped ? "in its group" : "plain");
        auto options = shell(
            "echo one >&3; echo two >&4; [ -e /dev/fd/5 ] && echo 'descriptor 5 came along'; "
            "echo \"$CORVANE_SPAWN_ADDED:$HOME:${PATH:+path}:$(env | grep -c '^HOME=')\"");
        options.passed_fds = {second_out.get(), first_out.get()};
        options.environment = {{"CORVANE_SPAWN_ADDED", "added"}, {"HOME", "/over"}};
        options.stdout_stream = Stdio::pipe();
        options.app_id_group = grouped;
        auto child = spawn(options);
        ASSERT_TRUE(child.has_value()) << child.error().text;
        EXPECT_EQ(read_all(child->take_stdout()), "added:/over:path:1\n");
        EXPECT_EQ(child->wait().value_or(999), 0u);
        char got[16] = {};
        EXPECT_EQ(::read(second_in.get(), got, sizeof got), 4);
        EXPECT_STREQ(got, "one\n");
        std::fill(std::begin(got), std::end(got), '\0');
        EXPECT_EQ(::read(first_in.get(), got, sizeof got), 4);
        EXPECT_STREQ(got, "two\n");
    }
}
TEST_F(ProcessTest, SpawnErrorsAreTheSystems) {
    // A folder on PATH this user may not search turns "missing" into EACCES
    // (root's PATH seen by another user): the search runs over known folders.
    const char* old_path = ::getenv("PATH");
    const std::string saved = old_path ? old_path : "";
    ::setenv("PATH", ("/usr/bin:/bin:" + dir_.string()).c_str(), 1);
    struct RestorePath {
        const std::string& value;
        bool had;
        ~RestorePath() { had ? (void)::setenv("PATH", value.c_str(), 1) : (void)::unsetenv("PATH"); }
    } restore{saved, old_path != nullptr};
    auto not_executable = dir_ / "plain.txt";
    std::ofstream(not_executable) << "x";
    struct Case {
        const char* name;
        SpawnOptions options;
        int code;
    };
    SpawnOptions missing_dir = shell("true");
    missing_dir.working_dir = dir_ / "absent";
    SpawnOptions bad_output = shell("true");
    bad_output.stdout_stream = Stdio::file(dir_ / "absent" / "out.log");
    Case cases[] = {
        {"missing path", program("/nonexistent/x"), ENOENT},
        {"missing on PATH", program("corvane-no-such-program"), ENOENT},
        {"not executable", program(not_executable), EACCES},
        {"not executable on PATH", program("plain.txt"), EACCES},
        {"missing folder", missing_dir, ENOENT},
        {"output file cannot be made", bad_output, ENOENT},
    };
    for (auto& c : cases) {
        for (bool grouped : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (grouped ? ", in its group" : ""));
            c.options.app_id_group = grouped;
            auto child = spawn(c.options);
            ASSERT_FALSE(child.has_value());
            EXPECT_EQ(child.error().code, c.code);
            EXPECT_FALSE(child.error().text.empty());
        }
    }
}

TEST_F(ProcessTest, InspectionByIdSeesImageAndStartTime) {
    auto before = std::chrono::system_clock::now();
    Child& child = sleeper();
    auto after = std::chrono::system_clock::now();

    auto opened = Process::open(child.pid());
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    EXPECT_EQ(opened->pid(), child.pid());
    auto image = opened->image_path();
    ASSERT_TRUE(image.has_value()) << image.error().text;
    EXPECT_EQ(*image, fs::canonical("/usr/bin/sleep"));
    auto created = opened->creation_time();
    ASSERT_TRUE(created.has_value()) << created.error().text;
    // Start times come in clock ticks (10 ms) from a boot time we derive.
    EXPECT_GT(*created, before - milliseconds(500));
    EXPECT_LT(*created, after + milliseconds(500));
    // The identity names this boot and this start: the same through every
    // handle to the process, another for any other process.
    auto identity = opened->start_identity();
    ASSERT_TRUE(identity.has_value()) << identity.error().text;
    EXPECT_TRUE(identity->starts_with(platform::clock::boot_id() + ":")) << *identity;
    EXPECT_EQ(child.process().start_identity().value_or(""), *identity);
    // The first process started at boot, long before this one: this test's own
    // process may have started within the same clock tick as the child.
    auto other = Process::open(1);
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(other->start_identity().value_or(*identity), *identity);

    // Ended through another handle: not our terminate, so no exit code 1.
    ASSERT_TRUE(opened->terminate().has_value());
    EXPECT_EQ(child.wait().value_or(999), 128u + SIGKILL);
    // Reaped: the handle no longer answers for whatever gets the id next.
    EXPECT_FALSE(opened->image_path().has_value());
    EXPECT_FALSE(opened->creation_time().has_value());
    EXPECT_FALSE(opened->start_identity().has_value());
    EXPECT_TRUE(opened->terminate().has_value());
    EXPECT_TRUE(opened->has_exited());
}

TEST_F(ProcessTest, OpenRefusesIdsWithoutAProcess) {
    for (pid_t pid : {pid_t(0), pid_t(-1), pid_t(4194304 + 1)}) {
        SCOPED_TRACE(pid);
        EXPECT_FALSE(Process::open(pid).has_value());
    }
}

TEST(ToolsDir, BesideTheExecutableUnlessAnotherFolderIsGiven) {
    auto exe = current_executable();
    ASSERT_TRUE(exe.has_value());
    EXPECT_EQ(exe->filename(), "platform_process_tests");
    EXPECT_EQ(platform::tools_dir(), exe->parent_path() / "tools");
    EXPECT_EQ(platform::system_tool_path("route"), exe->parent_path() / "tools" / "route");
    for (const char* other : {"wg", "Route", "sc.exe", "../sc", ""}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(platform::system_tool_path(other).has_value());
    }
    EXPECT_EQ(platform::system_tool_path("/tmp/elsewhere", "taskkill"), fs::path("/tmp/elsewhere/taskkill"));
}

}  // namespace
