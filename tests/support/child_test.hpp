#pragma once
// Runs one test of the calling test program again as a fresh process
// beside the calling test: how a test whose process has other threads (a
// fixture's worker pool) gets a child that runs code of its own, which a
// forked copy could not safely do (support/fork_alone.hpp). The inner
// tests form the suite "InChild", which CTest does not list; each reports
// to the outer test over one pipe and waits for its word on another, in
// turns. Everything the inner test needs comes through the environment,
// which it inherits.

#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace test_support {

inline constexpr const char* kInChildVariable = "CORVANE_TEST_IN_CHILD";
// The inner test's reports and the outer test's word, as the inner test has them.
inline constexpr int kChildReportFd = 3;
inline constexpr int kChildWordFd = 4;
// Bounds, not pauses: a sanitized build on a loaded machine is slow.
inline constexpr std::chrono::seconds kChildStepLimit{60};
inline constexpr std::chrono::seconds kChildEndLimit{60};

namespace child_detail {
// Whether `fd` has something to read (or its other end has gone) within `limit`.
[[nodiscard]] inline bool readable_within(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}
}  // namespace child_detail

// Inside: whether this process is an inner run.
[[nodiscard]] inline bool in_child() { return std::getenv(kInChildVariable) != nullptr; }

// Inside: tells the outer test that this step was reached (or failed) and
// waits for its word to go on; false when the word did not come.
inline bool report_and_wait(bool reached = true) {
    const char report = reached ? 'y' : 'n';
    if (::write(kChildReportFd, &report, 1) != 1) return false;
    char word = 0;
    return child_detail::readable_within(kChildWordFd, kChildStepLimit) && ::read(kChildWordFd, &word, 1) == 1;
}

// Inside: tells the outer test whether what it holds is in place, then
// holds it until the outer test ends this process, or is gone itself.
[[noreturn]] inline void report_and_hold(bool ready) {
    const char report = ready ? 'y' : 'n';
    (void)!::write(kChildReportFd, &report, 1);
    char word = 0;
    while (::read(kChildWordFd, &word, 1) != 0) {}
    std::_Exit(ready ? 0 : 1);
}

// The outer test's side.
class ChildTest {
public:
    // Starts the inner test `name` ("InChild.Name") of this program.
    explicit ChildTest(const std::string& name) {
        namespace pp = platform::process;
        char path[] = "/tmp/corvane-child-XXXXXX";
        const int out = ::mkstemp(path);
        if (out < 0) return;
        ::close(out);
        output_path_ = path;
        int reports[2], words[2];
        if (::pipe2(reports, O_CLOEXEC) != 0) return;
        pp::UniqueFd report_end(reports[1]), word_end(-1);
        reports_.reset(reports[0]);
        if (::pipe2(words, O_CLOEXEC) != 0) return;
        word_end.reset(words[0]);
        words_.reset(words[1]);
        auto self = pp::current_executable();
        auto output = pp::Stdio::open_output(output_path_);
        if (!self || !output) return;
        pp::SpawnOptions options;
        options.program = *self;
        options.args = {"--gtest_filter=" + name};
        options.stdout_stream = *output;
        options.stderr_stream = *output;
        options.passed_fds = {report_end.get(), word_end.get()};
        options.environment = {{kInChildVariable, "1"}};
        auto child = pp::spawn(options);
        if (!child) {
            ADD_FAILURE() << "cannot start " << name << ": " << child.error().text;
            return;
        }
        child_.emplace(std::move(*child));
    }
    ~ChildTest() {
        kill();
        std::error_code ec;
        if (!output_path_.empty()) std::filesystem::remove(output_path_, ec);
    }
    ChildTest(const ChildTest&) = delete;
    ChildTest& operator=(const ChildTest&) = delete;

    // Waits for the inner test's next report: true when it says it got there.
    [[nodiscard]] bool reached() {
        if (!child_ || !child_detail::readable_within(reports_.get(), kChildStepLimit)) return false;
        char report = 0;
        return ::read(reports_.get(), &report, 1) == 1 && report == 'y';
    }
    // The word to go on past its last report.
    void go_on() {
        const char word = 'g';
        (void)!::write(words_.get(), &word, 1);
    }
    // Ends it outright and reaps it.
    void kill() {
        if (!child_) return;
        (void)child_->terminate_and_wait();
        child_.reset();
    }
    // Waits for its end: whether that very test ran and passed.
    [[nodiscard]] bool passed() {
        if (!child_) return false;
        const bool ended = child_->process().wait_exit_for(kChildEndLimit).value_or(false);
        const auto code = ended ? child_->try_wait().value_or(std::nullopt) : std::nullopt;
        kill();
        const std::string log = output();
        return code == 0u && log.find("[  PASSED  ] 1 test") != std::string::npos &&
               log.find("[  SKIPPED ]") == std::string::npos;
    }
    // What it wrote, both streams.
    [[nodiscard]] std::string output() const {
        std::ifstream in(output_path_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::optional<platform::process::Child> child_;
    platform::process::UniqueFd reports_, words_;
    std::filesystem::path output_path_;
};

}  // namespace test_support
