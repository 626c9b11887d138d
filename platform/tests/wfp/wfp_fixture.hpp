#pragma once
// A temporary machine for the filtering model: its own host root, and no
// injected failures left over from another test.

#include "platform/wfp.hpp"
#include "platform/wfp_inspect.hpp"
#include "platform/wfp_testing.hpp"
#include "support/held_child.hpp"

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

using HeldChild = test_support::HeldChild;

}  // namespace wfp_test
