// The cancel sentinel in a temporary `control` folder, including entries a
// user swapped for links.

#include "support/latch.hpp"
#include "support/machine.hpp"
#include "support/other_user.hpp"

#include "common/log.hpp"
#include "host/aside_folder.hpp"
#include "host/cancel_sentinel.hpp"
#include "tunnel/vpn_handler.hpp"

#include <linux/fs.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <atomic>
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
    CancelSentinel(cancel, handler.cancel_flag, handler.cancel_aside, [&] { return at; }).clear();
    auto stale = stale_entries();
    ASSERT_EQ(stale.size(), 1u);
    EXPECT_EQ(stale[0], "stale-1700000000123456789");
    immutable.push_back(control / stale[0] / "stuck");
    EXPECT_FALSE(fs::exists(cancel));
    const std::string stuck_message =
        "Could not remove the moved-aside cancel folder " + stale[0] + ": Operation not permitted (os error 1)";
    EXPECT_TRUE(eventually([&] { return logged(stuck_message); }));

    // The next folder is set aside beside it and goes whole; the stuck file
    // stays where it was.
    fs::create_directories(cancel / "sub");
    write_file(cancel / "sub" / "f", "x");
    handler.cancel_sentinel().clear();
    EXPECT_FALSE(fs::exists(cancel));
    EXPECT_TRUE(eventually([&] { return stale_entries() == stale; }));
    EXPECT_TRUE(fs::exists(control / stale[0] / "stuck"));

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
    // While the removal is held, the clear can only have renamed.
    Latch release;
    handler.cancel_aside = std::make_shared<AsideFolder>(
        AsideFolder::Settings{.before_pass = [released = release.waiter()] { released.wait(); }});
    handler.cancel_sentinel().clear();
    EXPECT_FALSE(fs::exists(fs::symlink_status(cancel)));
    auto stale = stale_entries();
    ASSERT_EQ(stale.size(), 1u);
    EXPECT_EQ(std::distance(fs::directory_iterator(control / stale[0]), fs::directory_iterator()), kEntries);
    release.open();
    EXPECT_TRUE(eventually([&] { return stale_entries().empty(); }, 60s));
}

// Trees of hard links, each larger than what its passes may remove: each is
// set aside under a name of its own and gets its passes, and what is left
// stays there, reported, for its owner.
TEST_F(CancelSentinelTest, TreesLargerThanTheirPassesStayAsideReported) {
    constexpr size_t kPassEntries = 100;
    constexpr int kPassesPerTake = 3;
    constexpr int kLinksPerTree = 1'000;
    constexpr size_t kTrees = 3;
    auto passes = std::make_shared<std::atomic<int>>(0);
    handler.cancel_aside = std::make_shared<AsideFolder>(AsideFolder::Settings{
        .pass_entries = kPassEntries, .passes_per_take = kPassesPerTake, .before_pass = [passes] { ++*passes; }});
    const fs::path linked = outside / "precious";
    auto cut_short = [&] {
        size_t n = 0;
        for (const auto& m : log->messages())
            n += m.starts_with("Could not remove the moved-aside cancel folder stale-") &&
                 m.ends_with(": Argument list too long (os error 7)");
        return n;
    };

    for (size_t tree = 0; tree < kTrees; ++tree) {
        fs::create_directories(cancel / "deeper");
        for (int i = 0; i < kLinksPerTree; ++i)
            fs::create_hard_link(linked, cancel / (i % 2 ? "deeper" : ".") / std::to_string(i));
        handler.cancel_sentinel().clear();
        EXPECT_FALSE(fs::exists(fs::symlink_status(cancel)));
    }
    ASSERT_TRUE(eventually([&] { return cut_short() == kTrees; }));
    EXPECT_EQ(*passes, static_cast<int>(kTrees) * kPassesPerTake);
    EXPECT_EQ(stale_entries().size(), kTrees);
    // The links left are only those the passes did not get to.
    EXPECT_GT(fs::hard_link_count(linked), 1u + kTrees * (kLinksPerTree - kPassesPerTake * kPassEntries));
    EXPECT_LT(fs::hard_link_count(linked), 1u + kTrees * kLinksPerTree);
    EXPECT_TRUE(outside_intact());
}

// A tree a user put at the cancel name goes with that user's rights alone:
// another user's folder inside it, which its maker could not delete, stays
// whole, set aside for its owner and reported; the user's own tree goes
// whole. A folder others may write, which any of them may have brought
// there, is set aside whole. The removal never follows a link.
TEST_F(CancelSentinelTest, AUsersTreeGoesOnlyAsFarAsItsOwnerCouldDeleteIt) {
    ::chmod(machine.root().c_str(), 0711);
    ::chmod(machine.program_data().c_str(), 0755);
    ::chmod(machine.data().c_str(), 0755);
    ::chmod(control.c_str(), 01777);
    // The stale name the clear logs as left, once it has.
    auto left_with = [&](std::string_view error) {
        const std::regex stuck("Could not remove the moved-aside cancel folder (stale-\\d+): " + std::string(error));
        std::string left;
        EXPECT_TRUE(eventually([&] {
            for (const auto& m : log->messages()) {
                std::smatch match;
                if (std::regex_match(m, match, stuck)) left = match[1];
            }
            return !left.empty();
        }));
        log->clear();
        return left;
    };

    // Fresh processes of nobody's: the handler's worker thread runs here.
    ASSERT_TRUE(shell_as_user(kNobody, "mkdir -m 0755 \"$1\" && ln -s \"$2\" \"$1/link\"",
                              {cancel.string(), outside.string()}));
    ASSERT_TRUE(make_shared_tree(cancel / "shared"));
    handler.cancel_sentinel().clear();
    EXPECT_FALSE(fs::exists(fs::symlink_status(cancel)));
    const std::string held = left_with("Permission denied \\(os error 13\\)");
    ASSERT_FALSE(held.empty());
    EXPECT_TRUE(second_users_part_whole(control / held / "shared"));
    EXPECT_FALSE(fs::exists(control / held / "shared" / "nobodys"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(control / held / "link")));
    EXPECT_TRUE(outside_intact());

    ASSERT_TRUE(make_shared_tree(cancel));
    handler.cancel_sentinel().clear();
    const std::string brought = left_with("Operation not permitted \\(os error 1\\)");
    ASSERT_FALSE(brought.empty());
    EXPECT_TRUE(second_users_part_whole(control / brought));
    EXPECT_EQ(read_file(control / brought / "nobodys"), "n");

    // Nobody's own tree, links and all, goes whole.
    ASSERT_TRUE(shell_as_user(kNobody, "mkdir -m 0755 \"$1\" && mkdir -m 0500 \"$1/sub\" && ln -s \"$2\" \"$1/link\"",
                              {cancel.string(), outside.string()}));
    handler.cancel_sentinel().clear();
    const std::vector<std::string> both{held, brought};
    EXPECT_TRUE(eventually([&] {
        auto stale = stale_entries();
        std::ranges::sort(stale);
        auto expected = both;
        std::ranges::sort(expected);
        return stale == expected;
    }));
    EXPECT_TRUE(outside_intact());
}

// The owner of an entry in the folder set aside deletes it while a pass
// removes the folder: that entry's absence is not the folder's, which is
// removed all the same.
TEST_F(CancelSentinelTest, AnEntryItsOwnerDeletesDuringAPassDoesNotEndTheRemoval) {
    constexpr int kEntries = 5'000;
    constexpr int kWaitLimitMs = 10'000;
    constexpr int kTries = 5;
    // The owner's delete must land inside the pass; a try in which the pass
    // got there first shows nothing and is made again.
    bool went_meanwhile = false;
    for (int attempt = 0; attempt < kTries && !went_meanwhile; ++attempt) {
        SCOPED_TRACE(attempt);
        fs::create_directories(cancel);
        for (int i = 0; i < kEntries; ++i) write_file(cancel / std::to_string(i), "x");
        Latch release;
        handler.cancel_aside = std::make_shared<AsideFolder>(
            AsideFolder::Settings{.before_pass = [released = release.waiter()] { released.wait(); }});
        handler.cancel_sentinel().clear();
        const auto stale = stale_entries();
        ASSERT_EQ(stale.size(), 1u);
        const fs::path folder = control / stale[0];
        // The order the pass lists them in: the last goes while it removes the first.
        std::string last;
        for (const auto& e : fs::directory_iterator(folder)) last = e.path().filename().string();
        const int watch = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_DELETE), 0);

        release.open();
        pollfd first_delete{watch, POLLIN, 0};
        if (::poll(&first_delete, 1, kWaitLimitMs) == 1) went_meanwhile = ::unlink((folder / last).c_str()) == 0;
        ::close(watch);
        EXPECT_TRUE(eventually([&] { return stale_entries().empty(); }));
        EXPECT_FALSE(fs::exists(fs::symlink_status(cancel)));
    }
    EXPECT_TRUE(went_meanwhile);
}

}  // namespace
