// The two ways a test gets a child that runs code of its own: a fork, only
// while no other thread of the test runs, and otherwise one of the
// program's own tests run again as a fresh process, which works beside a
// thread that allocates without pause.

#include "support/busy_allocator.hpp"
#include "support/child_test.hpp"
#include "support/fork_alone.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(ForkAlone, ForksOnlyWhileNoOtherThreadRuns) {
    {
        std::promise<void> release;
        std::thread waiting([done = release.get_future()] { done.wait(); });
        errno = 0;
        EXPECT_EQ(test_support::fork_alone(), -1);
        EXPECT_EQ(errno, EBUSY);
        release.set_value();
        waiting.join();
    }
    const pid_t pid = test_support::fork_alone();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::vector<std::string> allocated(16, std::string(100, 'x'));
        ::_exit(static_cast<int>(allocated.size()));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 16);
}

TEST(InChild, AllocatesAcrossTwoSteps) {
    if (!test_support::in_child()) GTEST_SKIP() << "runs as the child of the outer test";
    std::vector<std::string> allocated;
    for (int step = 0; step < 2; ++step) {
        allocated.insert(allocated.end(), 1000, std::string(100, 'x'));
        ASSERT_TRUE(test_support::report_and_wait());
    }
}

TEST(ChildTest, StepsWithTheOuterTestBesideABusyThread) {
    test_support::BusyAllocator busy;
    test_support::ChildTest child("InChild.AllocatesAcrossTwoSteps");
    for (int step = 0; step < 2; ++step) {
        EXPECT_TRUE(child.reached()) << child.output();
        child.go_on();
    }
    EXPECT_TRUE(child.passed()) << child.output();
}

}  // namespace
