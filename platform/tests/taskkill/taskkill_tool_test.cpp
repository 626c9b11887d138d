// The taskkill host tool through the real binary.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kTool = std::string(CORVANE_BUILD_DIR) + "/bin/tools/taskkill";

struct Outcome {
    int exit_code = -1;
    std::string out;
    std::string err;
};

class TaskkillTool : public ::testing::Test {
protected:
    fs::path root;
    void SetUp() override {
        char pattern[] = "/tmp/corvane-taskkill-XXXXXX";
        root = ::mkdtemp(pattern);
    }
    void TearDown() override { fs::remove_all(root); }

    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    Outcome run(const std::string& command) {
        const fs::path out = root / "out", err = root / "err";
        int status = std::system((command + " >" + out.string() + " 2>" + err.string()).c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read(out), read(err)};
    }
};

TEST_F(TaskkillTool, IdsThatAreNoProcessIdAreRefused) {
    // Run in a process-id namespace of its own: a value that wrapped to -1
    // would otherwise signal every process of the machine.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a process-id namespace";
    for (const std::string id : {"0", "-1", "4294967295", "2147483648", "4294967296", "12x", "+5", "''"}) {
        SCOPED_TRACE(id);
        auto r = run("unshare --pid --fork " + kTool + " /PID " + id + " /F");
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "ERROR: Invalid syntax. Usage: taskkill /PID processid [/F]\r\n");
    }
}

TEST_F(TaskkillTool, EndsTheProcessOrSaysItIsNotThere) {
    struct Case {
        bool force;
        int signal;
        std::string said;
    };
    for (const Case& c :
         {Case{true, SIGKILL, "has been terminated."}, Case{false, SIGTERM, "Sent termination signal"}}) {
        SCOPED_TRACE(c.said);
        pid_t child = ::fork();
        if (child == 0) {
            ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_GT(child, 0);
        auto r = run(kTool + " /PID " + std::to_string(child) + (c.force ? " /F" : ""));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 500 && !ended; ++i) {
            ended = ::waitpid(child, &status, WNOHANG) == child;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ended) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        EXPECT_TRUE(ended);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal);
    }
    // The largest process id there can be, which no process ever has.
    auto missing = run(kTool + " /PID 2147483647 /F");
    EXPECT_EQ(missing.exit_code, 128);
    EXPECT_EQ(missing.err, "ERROR: The process \"2147483647\" not found.\r\n");
}

}  // namespace
