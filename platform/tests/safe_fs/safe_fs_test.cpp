// Steps in a folder every local user may write, on real files in a
// temporary folder.

#include "platform/safe_fs.hpp"

#include "support/files.hpp"
#include "support/other_user.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace safe_fs = platform::safe_fs;
using test_support::read_file;
using test_support::write_file;

constexpr uid_t kOtherUser = 65534;
constexpr std::string_view kPrecious = "thirty bytes of the user's own";

class WritePlainFile : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/corvane-safe-fs-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        shared_ = root_ / "control";
        home_ = root_ / "home";
        target_ = shared_ / "cancel";
        fs::create_directories(shared_);
        fs::create_directories(home_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path root_;
    // Stands in for `control`: every local user may make entries there.
    fs::path shared_;
    fs::path home_;
    fs::path target_;
};

// What stands at the name before the call decides whether it is written;
// whatever is refused, the user's own file elsewhere keeps every byte.
TEST_F(WritePlainFile, TakesOnlyAFileOfItsOwnWithNoOtherName) {
    enum class Setup { nothing, own_file, hard_link_to_users_file, link_to_users_file, fifo, folder, others_file };
    struct Case {
        const char* name;
        Setup setup;
        int error;  // 0: written
    };
    const Case cases[] = {
        {"nothing there", Setup::nothing, 0},
        {"an earlier file of its own", Setup::own_file, 0},
        {"a hard link to a file of the user's", Setup::hard_link_to_users_file, EMLINK},
        {"a symbolic link to a file of the user's", Setup::link_to_users_file, ELOOP},
        {"a FIFO nobody reads", Setup::fifo, ENXIO},
        {"a folder", Setup::folder, EISDIR},
        {"a file of another user", Setup::others_file, EPERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path precious = home_ / "precious";
        write_file(precious, kPrecious);
        ASSERT_EQ(::chmod(precious.c_str(), 0600), 0);
        switch (c.setup) {
            case Setup::nothing: break;
            case Setup::own_file: write_file(target_, "a much longer earlier content\n"); break;
            case Setup::hard_link_to_users_file: fs::create_hard_link(precious, target_); break;
            case Setup::link_to_users_file: fs::create_symlink(precious, target_); break;
            case Setup::fifo: ASSERT_EQ(::mkfifo(target_.c_str(), 0666), 0); break;
            case Setup::folder: fs::create_directory(target_); break;
            case Setup::others_file:
                if (::geteuid() != 0) continue;  // only root can give a file away
                write_file(target_, kPrecious);
                ASSERT_EQ(::chown(target_.c_str(), kOtherUser, kOtherUser), 0);
                break;
        }
        auto written = safe_fs::write_plain_file(target_, "cancel", 0666);
        if (c.error == 0) {
            EXPECT_TRUE(written.has_value()) << written.error().text;
            EXPECT_EQ(read_file(target_), "cancel");
        } else if (written) {
            ADD_FAILURE() << "written";
        } else {
            EXPECT_EQ(written.error().code, c.error) << written.error().text;
            EXPECT_EQ(written.error().text, safe_fs::error_from_errno(c.error).text);
        }
        EXPECT_EQ(read_file(precious), kPrecious);
        if (c.setup == Setup::others_file) {
            EXPECT_EQ(read_file(target_), kPrecious);
        }
        std::error_code ec;
        fs::remove_all(target_, ec);
        fs::remove(precious, ec);
    }
}

// The same temporary folder for the removal of a tree.
class RemoveTree : public WritePlainFile {};

// This process's supplementary groups.
std::vector<gid_t> held_groups() {
    std::vector<gid_t> groups(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
    const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
    groups.resize(static_cast<size_t>(std::max(count, 0)));
    return groups;
}

// Gives this process the supplementary groups `groups` while it lives, so
// that no other test holds them.
class HoldingGroups {
public:
    explicit HoldingGroups(const std::vector<gid_t>& groups)
        : before_(held_groups()), held_(::setgroups(groups.size(), groups.data()) == 0) {}
    HoldingGroups(const HoldingGroups&) = delete;
    HoldingGroups& operator=(const HoldingGroups&) = delete;
    ~HoldingGroups() {
        if (held_) (void)::setgroups(before_.size(), before_.data());
    }
    [[nodiscard]] bool held() const { return held_; }

private:
    std::vector<gid_t> before_;
    bool held_;
};

// An entry below that its owner deletes while the tree goes is no failure;
// only the top entry's own absence is reported.
TEST_F(RemoveTree, TakesAnEntryThatWentMeanwhileAsRemoved) {
    constexpr int kEntries = 5'000;
    constexpr int kWaitLimitMs = 10'000;
    constexpr int kTries = 5;
    const fs::path tree = shared_ / "tree";
    auto dir = safe_fs::Dir::open(shared_);
    ASSERT_TRUE(dir.has_value());
    // The owner's delete must land inside the removal's walk; a try in which
    // the walk got there first shows nothing and is made again.
    bool went_meanwhile = false;
    for (int attempt = 0; attempt < kTries && !went_meanwhile; ++attempt) {
        fs::create_directories(tree);
        for (int i = 0; i < kEntries; ++i) write_file(tree / std::to_string(i), "x");
        // The order the removal lists them in: the last goes once it removed the first.
        std::string last;
        for (const auto& e : fs::directory_iterator(tree)) last = e.path().filename().string();
        const int watch = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, tree.c_str(), IN_DELETE), 0);
        std::thread owner([&] {
            pollfd first_delete{watch, POLLIN, 0};
            if (::poll(&first_delete, 1, kWaitLimitMs) == 1) went_meanwhile = ::unlink((tree / last).c_str()) == 0;
        });
        auto removed = dir->remove_tree("tree");
        owner.join();
        ::close(watch);
        EXPECT_TRUE(removed.has_value()) << removed.error().text;
        EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    }
    EXPECT_TRUE(went_meanwhile);

    auto missing = dir->remove_tree("tree");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ENOENT);
}

// With the owner's rights alone, a tree goes only as far as its owner could
// delete it, whatever the group its folders bear and whatever groups the
// caller holds; a folder others may write, which any of them may have
// brought, is not taken at all. Afterwards the thread has root's rights,
// and groups, again.
TEST_F(RemoveTree, AsItsOwnerTakesOnlyWhatTheOwnerCouldDelete) {
    using test_support::as_nobody;
    using test_support::as_user;
    using test_support::kSecondUser;
    using test_support::write_new_file;
    constexpr gid_t kProjectGroup = 4343;
    // A group of the caller's that the tree's owner is not in.
    constexpr gid_t kCallersGroup = 4243;
    const std::vector<gid_t> callers_groups = {kCallersGroup};
    HoldingGroups holding(callers_groups);
    ASSERT_TRUE(holding.held());
    ::chmod(root_.c_str(), 0711);
    ::chmod(shared_.c_str(), 01777);
    auto ok = [](bool done) { return std::string(done ? "ok" : "failed"); };
    struct Case {
        std::string name;
        std::function<bool()> make;  // makes "tree" in `shared_` or in `parent`
        fs::path parent;
        int refused;                     // errno
        std::vector<std::string> whole;  // what stays, with its content
        std::vector<std::string> gone;
    };
    const fs::path project = shared_ / "project";
    const std::vector<Case> cases = {
        {"nobody's folder holding a shared one",
         [&] {
             return as_nobody([&] { return ok(::mkdir((shared_ / "tree").c_str(), 0755) == 0); }) == "ok" &&
                    test_support::make_shared_tree(shared_ / "tree" / "shared");
         },
         shared_,
         EACCES,
         {"shared/theirs/file"},
         {"shared/nobodys"}},
        {"a shared folder, which others may write",
         [&] { return test_support::make_shared_tree(shared_ / "tree"); },
         shared_,
         EPERM,
         {"theirs/file", "nobodys"},
         {}},
        // Made below a set-group-ID folder of a group nobody is not in: the
        // group of nobody's folders is not nobody's.
        {"nobody's folder of another group",
         [&] {
             if (::mkdir(project.c_str(), 0777) != 0 || ::chown(project.c_str(), 0, kProjectGroup) != 0 ||
                 ::chmod(project.c_str(), 02777) != 0)
                 return false;
             const auto tree = project / "tree";
             // A new folder takes the group, and the set-group-ID bit, of
             // the folder it is made in; a chmod by a user not in the group
             // would drop the bit.
             return as_nobody([&] {
                        ::umask(0);
                        return ok(::mkdir(tree.c_str(), 0755) == 0 && ::mkdir((tree / "d").c_str(), 0777) == 0);
                    }) == "ok" &&
                    as_user(kSecondUser, [&] {
                        ::umask(0);
                        return ok(::mkdir((tree / "d" / "sub").c_str(), 0775) == 0 &&
                                  write_new_file(tree / "d" / "sub" / "theirs", "4242's") == "ok");
                    }) == "ok";
         },
         project,
         EACCES,
         {"d/sub/theirs"},
         {}},
        // The tree's owner, nobody, may list the folder "d" but not write
        // it; the caller's group may.
        {"nobody's folder holding one only a group of the caller's may write",
         [&] {
             const auto tree = shared_ / "tree";
             if (as_nobody([&] { return ok(::mkdir(tree.c_str(), 0755) == 0); }) != "ok" ||
                 ::mkdir((tree / "d").c_str(), 0700) != 0 ||
                 ::chown((tree / "d").c_str(), kSecondUser, kCallersGroup) != 0 ||
                 ::chmod((tree / "d").c_str(), 0775) != 0)
                 return false;
             write_file(tree / "d" / "theirs", "4242's");
             return ::chown((tree / "d" / "theirs").c_str(), kSecondUser, kSecondUser) == 0;
         },
         shared_,
         EACCES,
         {"d/theirs"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.make());
        const fs::path tree = c.parent / "tree";
        std::map<std::string, std::string> before;
        for (const auto& kept : c.whole) before[kept] = read_file(tree / kept);
        auto dir = safe_fs::Dir::open(c.parent);
        ASSERT_TRUE(dir.has_value());

        auto removed = dir->remove_tree_as_owner("tree");
        ASSERT_FALSE(removed.has_value());
        EXPECT_EQ(removed.error().code, c.refused);
        EXPECT_EQ(held_groups(), callers_groups);
        for (const auto& kept : c.whole) EXPECT_EQ(read_file(tree / kept), before[kept]) << kept;
        for (const auto& went : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(tree / went))) << went;

        EXPECT_TRUE(dir->remove_tree("tree").has_value());
        EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    }
}

}  // namespace
