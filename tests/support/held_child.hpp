#pragma once
// Test support shared by suites that need a process which holds something
// (a session, a lock) until the test kills it.

#include "support/fork_alone.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace test_support {

// A child process that runs `body`, reports one byte on a pipe when it is
// ready and then waits to be killed. The parent gets the pid after that byte.
// A fork: only while no other thread runs (see fork_alone).
class HeldChild {
public:
    explicit HeldChild(const std::function<bool()>& body) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = fork_alone();
        if (pid_ < 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return;
        }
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

}  // namespace test_support
