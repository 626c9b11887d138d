#pragma once
// The one way a test forks a child that runs the test's own code, more than
// async-signal-safe calls before an exec: only while this process has no
// other thread. A thread that held a lock at the fork (the allocator's, the
// logger's) would leave it held for good in the child. Checked, not
// assumed, in the kernel's list of the process's threads: only a thread of
// the process starts another, and the only one there is busy forking. A
// test with threads of its own (a fixture's worker pool) runs such a child
// as a fresh process instead (support/child_test.hpp).

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace test_support {

// The number of threads of this process; 0 when it cannot be read.
[[nodiscard]] inline std::size_t thread_count() {
    std::error_code ec;
    std::size_t threads = 0;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec))
        ++threads;
    return ec ? 0 : threads;
}

// fork(), or -1 (errno EBUSY, and a word on standard error) when another
// thread of this process runs, or may: the caller's child then fails to
// start, and the test with it.
[[nodiscard]] inline pid_t fork_alone() {
    if (const std::size_t threads = thread_count(); threads != 1) {
        std::fprintf(stderr,
                     "fork_alone: %zu threads here; a child that runs the test's code is forked only while no "
                     "other thread runs: start it afresh (support/child_test.hpp)\n",
                     threads);
        errno = EBUSY;
        return -1;
    }
    return ::fork();
}

}  // namespace test_support
