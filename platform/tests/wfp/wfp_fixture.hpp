#pragma once
// A temporary machine for the filtering model: its own host root, and no
// injected failures left over from another test.

#include "platform/wfp.hpp"
#include "platform/wfp_inspect.hpp"
#include "platform/wfp_testing.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace wfp_test {

namespace pw = platform::wfp;

class TempMachine : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-wfp-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ::setenv("CORVANE_HOST_ROOT", root_.c_str(), 1);
        pw::testing::reset();
    }
    void TearDown() override {
        pw::testing::reset();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    static pw::Snapshot snap() {
        auto s = pw::snapshot();
        EXPECT_TRUE(s.has_value()) << (s ? "" : s.error());
        return s ? *s : pw::Snapshot{};
    }

    std::filesystem::path root_;
};

// A child process that runs `body`, reports one byte on a pipe when it is
// ready and then waits to be killed. The parent gets the pid after that byte.
class HeldChild {
public:
    explicit HeldChild(const std::function<bool()>& body) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            char ok = body() ? 'y' : 'n';
            (void)!::write(fds[1], &ok, 1);
            for (;;) ::pause();
        }
        ::close(fds[1]);
        char c = 0;
        ready_ = ::read(fds[0], &c, 1) == 1 && c == 'y';
        ::close(fds[0]);
    }
    ~HeldChild() { kill(); }
    bool ready() const { return ready_; }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace wfp_test
