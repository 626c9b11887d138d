// The cancel sentinel in a temporary `control` folder, including entries a
// user swapped for links.

#include "support/machine.hpp"

#include "async/blocking_pool.hpp"
#include "common/log.hpp"
#include "host/cancel_sentinel.hpp"
#include "tunnel/vpn_handler.hpp"

#include <linux/fs.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <future>
#include <regex>

#include "support/service_names.hpp"

namespace {

using namespace test_support;

// Sets or clears the immutable attribute; false where the file system has none.
bool set_immutable(const fs::path& p, bool on) {
    int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

class CancelSentinelTest : public ::testing::Test {
protected:
    TempMachine machine;
    std::shared_ptr<corvane_common::logging::MemorySink> log = std::make_shared<corvane_common::logging::MemorySink>();
    fs::path control = machine.data() / "control";
    fs::path cancel = control / "cancel";
    fs::path outside = machine.root() / "outside";
    VpnHandler handler;
    std::vector<fs::path> immutable;

    void SetUp() override {
        corvane_common::logging::install(
            {corvane_common::logging::Filter::parse("debug"), corvane_common::logging::Colour::never, log});
        fs::create_directories(control);
        fs::create_directories(outside / "inner");
        write_file(outside / "precious", "p");
        write_file(outside / "inner" / "also", "a");
        handler.cancel_path = cancel;
    }
    void TearDown() override {
        for (const auto& p : immutable) set_immutable(p, false);
        corvane_common::logging::install(corvane_common::logging::Config{});
    }

    bool outside_intact() const {
        return read_file(outside / "precious") == "p" && read_file(outside / "inner" / "also") == "a";
    }
    bool logged(std::string_view m) const {
        auto all = log->messages();
        return std::find(all.begin(), all.end(), m) != all.end();
    }
    std::vector<std::string> stale_entries() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(control)) {
            if (e.path().filename().string().starts_with("stale-")) out.push_back(e.path().filename().string());
        }
        return out;
    }
};

TEST_F(CancelSentinelTest, CheckTable) {
    enum class Setup { nothing, file, folder, link_to_folder, folder_with_swapped_link };
    struct Case {
        std::string name;
        Setup setup;
        bool cancels;
    };
    const std::vector<Case> cases = {
        {"nothing there", Setup::nothing, false},
        {"plain file", Setup::file, true},
        {"folder", Setup::folder, false},
        {"link to a folder elsewhere", Setup::link_to_folder, false},
        {"folder holding a link elsewhere", Setup::folder_with_swapped_link, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        handler.cancel_flag->store(false);
        log->clear();
        switch (c.setup) {
            case Setup::nothing: break;
            case Setup::file: write_file(cancel, "cancel"); break;
            case Setup::folder:
                fs::create_directories(cancel / "sub");
                write_file(cancel / "sub" / "f", "x");
                break;
            case Setup::link_to_folder: fs::create_directory_symlink(outside, cancel); break;
            case Setup::folder_with_swapped_link:
                fs::create_directories(cancel);
                fs::create_directory_symlink(outside, cancel / "swapped");
                fs::create_symlink(outside / "precious", cancel / "file-link");
                break;
        }
        EXPECT_EQ(handler.cancel_sentinel().check(), c.cancels);
        EXPECT_EQ(handler.cancel_flag->load(), c.cancels);
        EXPECT_FALSE(fs::exists(fs::symlink_status(cancel)));
        EXPECT_EQ(logged("Cancel file detected, aborting connect"), c.cancels);
        // A folder is emptied off the calling thread.
        EXPECT_TRUE(eventually([&] { return stale_entries().empty(); }));
        EXPECT_TRUE(outside_intact());
    }
}

TEST_F(CancelSentinelTest, ARaisedFlagAnswersWithoutLookingAndTheClearRemovesTheFile) {
    write_file(cancel, "cancel");
    handler.cancel_flag->store(true);
    EXPECT_TRUE(handler.cancel_sentinel().check());
    EXPECT_TRUE(fs::exists(cancel));
    handler.cancel_sentinel().clear();
    EXPECT_FALSE(fs::exists(cancel));
    handler.cancel_sentinel().clear();  // nothing there: nothing happens
    EXPECT_TRUE(log->lines().empty());
}

TEST_F(CancelSentinelTest, WhatCannotBeRemovedIsMovedAsideOrReported) {
    // A folder goes aside whole at once; what cannot be deleted in it stays
    // there, reported.
    fs::create_directories(cancel);
    write_file(cancel / "stuck", "x");
    if (!set_immutable(cancel / "stuck", true)) GTEST_SKIP() << "no immutable attribute on this file system";
    const auto at = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'700'000'000'123'456'789));
    CancelSentinel(cancel, handler.cancel_flag, [&] { return at; }).clear();
    auto stale = stale_entries();
    ASSERT_EQ(stale.size(), 1u);
    EXPECT_EQ(stale[0], "stale-1700000000123456789");
    immutable.push_back(control / stale[0] / "stuck");
    EXPECT_FALSE(fs::exists(cancel));
    EXPECT_TRUE(eventually([&] {
        return logged("Could not remove the moved-aside cancel folder " + stale[0] +
                      ": Operation not permitted (os error 1)");
    }));

    // A file that can be neither deleted nor moved: ignored by the check,
    // reported by the clear.
    write_file(cancel, "cancel");
    ASSERT_TRUE(set_immutable(cancel, true));
    immutable.push_back(cancel);
    log->clear();
    EXPECT_FALSE(handler.cancel_sentinel().check());
    EXPECT_FALSE(handler.cancel_flag->load());
    EXPECT_TRUE(logged("Cancel file present but not removable, ignored: Operation not permitted (os error 1)"));
    handler.cancel_sentinel().clear();
    EXPECT_TRUE(
        logged("Could not clear the cancel sentinel: Operation not permitted (os error 1) / Operation not "
               "permitted (os error 1)"));
}

TEST_F(CancelSentinelTest, AHugeFolderGoesAsideAtOnceAndIsRemovedOffTheCallersThread) {
    constexpr int kEntries = 100'000;
    fs::create_directories(cancel);
    for (int i = 0; i < kEntries; ++i) {
        int fd = ::open((cancel / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    // While the blocking pool is held, the clear can only have renamed.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (int i = 0; i < 2; ++i) asio::post(blocking_pool(), [released] { released.wait(); });
    handler.cancel_sentinel().clear();
    EXPECT_FALSE(fs::exists(fs::symlink_status(cancel)));
    auto stale = stale_entries();
    ASSERT_EQ(stale.size(), 1u);
    EXPECT_EQ(std::distance(fs::directory_iterator(control / stale[0]), fs::directory_iterator()), kEntries);
    release.set_value();
    EXPECT_TRUE(eventually([&] { return stale_entries().empty(); }, 60s));
}

}  // namespace
