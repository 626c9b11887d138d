// The data folder on a temporary machine: where it is, the owner check,
// link removal, the rights the real icacls tool sets, and the token.

#include "support/latch.hpp"
#include "support/machine.hpp"
#include "support/other_user.hpp"

#include "common/log.hpp"
#include "host/data_dir.hpp"
#include "platform/process.hpp"

#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <regex>

#include "support/service_names.hpp"

namespace {

using namespace test_support;

struct Entry {
    unsigned mode;
    uid_t uid;
};

Entry entry_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return {0, static_cast<uid_t>(-1)};
    return {st.st_mode & 07777u, st.st_uid};
}

long entry_count(const fs::path& folder) {
    std::error_code ec;
    return std::distance(fs::directory_iterator(folder, ec), fs::directory_iterator());
}

uid_t nobody() {
    passwd* pw = ::getpwnam("nobody");
    return pw != nullptr ? pw->pw_uid : 65534;
}

class DataDirTest : public ::testing::Test {
protected:
    TempMachine machine;
    std::shared_ptr<corvane_common::logging::MemorySink> log = std::make_shared<corvane_common::logging::MemorySink>();
    DataDir data_dir{std::make_shared<const CommandRunner>()};

    void SetUp() override {
        corvane_common::logging::install(
            {corvane_common::logging::Filter::parse("debug"), corvane_common::logging::Colour::never, log});
    }
    void TearDown() override { corvane_common::logging::install(corvane_common::logging::Config{}); }

    std::vector<std::string> messages() const { return log->messages(); }
    bool logged(std::string_view m) const {
        auto all = messages();
        return std::find(all.begin(), all.end(), m) != all.end();
    }
    std::vector<fs::path> moved_aside() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(machine.program_data())) {
            if (e.path().filename().string().starts_with("Corvane.untrusted-")) out.push_back(e.path());
        }
        return out;
    }
};

TEST_F(DataDirTest, LocationFollowsProgramData) {
    struct Case {
        std::optional<std::string> program_data;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "/var/lib/Corvane"},
        {std::string("\xff\xfe"), "/var/lib/Corvane"},
        {std::string("/srv/pd"), "/srv/pd/Corvane"},
    };
    for (const auto& c : cases) {
        if (c.program_data) {
            ::setenv("ProgramData", c.program_data->c_str(), 1);
        } else {
            ::unsetenv("ProgramData");
        }
        EXPECT_EQ(DataDir::path(), fs::path(c.expected));
        EXPECT_EQ(DataDir::cancel_path(), fs::path(c.expected) / "control" / "cancel");
        EXPECT_EQ(DataDir::ipc_token_path(), fs::path(c.expected) / "ipc_token");
    }
    ::setenv("ProgramData", machine.program_data().c_str(), 1);
}

TEST_F(DataDirTest, FirstStartMakesTheFolderItsOwnAndWritesAToken) {
    auto handler = data_dir.harden();
    ASSERT_TRUE(handler.has_value());
    const fs::path data = machine.data();

    EXPECT_EQ(entry_of(data).mode, 0755u);
    EXPECT_EQ(entry_of(data).uid, 0u);
    EXPECT_EQ(entry_of(data / "control").mode, 01777u);
    for (auto name : {"wireguard", "openvpn", "xray"}) EXPECT_EQ(entry_of(data / name).mode, 0700u) << name;
    EXPECT_EQ(entry_of(data / "ipc_token").mode, 0644u);

    const std::string token = read_file(data / "ipc_token");
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
    EXPECT_EQ(handler->ipc_token, token);
    EXPECT_TRUE(std::regex_match(handler->openvpn_mgmt_password, std::regex("[0-9a-f]{16}")));
    EXPECT_EQ(handler->cancel_path, data / "control" / "cancel");
    EXPECT_EQ(handler->xray_dir, data / "xray");
    EXPECT_EQ(handler->routes.record_path(), data / "bypass_routes.txt");
    EXPECT_EQ(handler->state, corvane_common::ipc::ConnectionState::disconnected);
    EXPECT_FALSE(handler->cancel_flag->load());
    auto since_last_connect = std::chrono::steady_clock::now() - handler->last_connect;
    EXPECT_GE(since_last_connect, std::chrono::seconds(5));
    EXPECT_LT(since_last_connect, std::chrono::seconds(15));

    EXPECT_TRUE(logged("IPC token written to \"" + (data / "ipc_token").string() + "\""));
    for (const auto& line : log->lines()) {
        EXPECT_EQ(line.find(token), std::string::npos) << line;
        EXPECT_EQ(line.find(handler->openvpn_mgmt_password), std::string::npos) << line;
        EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
    }

    // A second start replaces the token.
    auto again = data_dir.harden();
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(again->ipc_token, token);
    EXPECT_EQ(read_file(data / "ipc_token"), again->ipc_token);
}

TEST_F(DataDirTest, ExistingEntriesAreResetAndTakenOver) {
    const fs::path data = machine.data();
    fs::create_directories(data / "openvpn" / "deep");
    fs::create_directories(data / "control");
    write_file(data / "openvpn" / "client.ovpn", "x");
    write_file(data / "openvpn" / "deep" / "f", "x");
    write_file(data / "cancel", "x");
    write_file(data / "kill_switch.json", "{}");
    for (auto p : {data / "openvpn" / "client.ovpn", data / "openvpn" / "deep" / "f", data / "kill_switch.json"}) {
        ::chown(p.c_str(), nobody(), nobody());
        ::chmod(p.c_str(), 0666);
    }
    ::chmod((data / "openvpn").c_str(), 0777);
    ::chown((data / "control").c_str(), nobody(), nobody());

    ASSERT_TRUE(data_dir.harden().has_value());
    EXPECT_EQ(entry_of(data / "openvpn").mode, 0700u);
    EXPECT_EQ(entry_of(data / "openvpn" / "client.ovpn").mode, 0600u);
    EXPECT_EQ(entry_of(data / "openvpn" / "deep" / "f").mode, 0600u);
    EXPECT_EQ(entry_of(data / "openvpn" / "deep" / "f").uid, 0u);
    EXPECT_EQ(entry_of(data / "kill_switch.json").mode, 0600u);
    EXPECT_EQ(entry_of(data / "kill_switch.json").uid, 0u);
    EXPECT_EQ(entry_of(data / "control").mode, 01777u);
    EXPECT_EQ(entry_of(data / "control").uid, 0u);
    EXPECT_FALSE(fs::exists(data / "cancel"));
}

// Holds the removal of what a start set aside until released; released
// when dropped, so that a failed check never leaves the remover waiting.
struct HeldRemoval {
    Latch release;
    std::shared_ptr<std::atomic<int>> passes = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<AsideFolder> aside;
    explicit HeldRemoval(size_t pass_entries = kAsidePassEntries)
        : aside(std::make_shared<AsideFolder>(
              AsideFolder::Settings{.pass_entries = pass_entries, .before_pass = [f = release.waiter(), n = passes] {
                                        f.wait();
                                        ++*n;
                                    }})) {}
    void let_go() { release.open(); }
    // Before the remover goes, which waits for the pass it holds.
    ~HeldRemoval() { let_go(); }
};

// Each entry below `folder`, links not followed, with its owner and mode.
std::map<std::string, Entry> entries_below(const fs::path& folder) {
    std::map<std::string, Entry> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        out[it->path().lexically_relative(folder).string()] = entry_of(it->path());
    return out;
}

bool operator==(const Entry& a, const Entry& b) { return a.mode == b.mode && a.uid == b.uid; }

// Lets other users reach the temporary machine's data folder, as they reach
// the real one.
void open_to_users(const TempMachine& machine) {
    ::chmod(machine.root().c_str(), 0711);
    ::chmod(machine.program_data().c_str(), 0755);
}

// `control` is open to every local user, and what they put there is theirs:
// a start neither walks it nor gives it other rights or another owner,
// moves or removes it, whatever it holds (a link inside stays unfollowed,
// another user's file keeps its owner and mode however the data folder's
// rights go); a waiting cancel file stays for the next connect.
TEST_F(DataDirTest, WhatUsersPutInControlIsLeftAsItIs) {
    const fs::path data = machine.data();
    const fs::path control = data / "control";
    const fs::path outside = machine.root() / "outside";
    ASSERT_TRUE(data_dir.harden().has_value());
    open_to_users(machine);
    fs::create_directories(outside);
    write_file(outside / "precious", "p");
    ASSERT_TRUE(make_shared_tree(control / "shared"));
    const auto made = as_nobody([&] {
        const bool ok = ::symlink(outside.c_str(), (control / "shared" / "link").c_str()) == 0 &&
                        ::mkdir((control / "note").c_str(), 0750) == 0;
        return std::string(ok ? "ok" : "failed");
    });
    ASSERT_EQ(made, "ok");
    ASSERT_EQ(as_user(kSecondUser, [&] { return write_new_file(control / "mine", "m", 0400); }), "ok");
    ASSERT_EQ(as_nobody([&] { return write_new_file(control / "cancel", "cancel", 0644); }), "ok");
    const auto before = entries_below(control);
    ASSERT_EQ(before.size(), 8u);
    // Listing a folder is an access to it: none means no step walked it.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, control.c_str(), IN_ACCESS), 0);
    ASSERT_GE(::inotify_add_watch(watch, (control / "shared").c_str(), IN_ACCESS | IN_OPEN), 0);

    HeldRemoval removal;
    auto handler = DataDir(std::make_shared<const CommandRunner>(), engines::service_folder(), removal.aside).harden();
    ASSERT_TRUE(handler.has_value());
    char events[4096];
    EXPECT_LT(::read(watch, events, sizeof events), 0) << "a start listed what users put in control";
    ::close(watch);
    EXPECT_EQ(handler->cancel_aside, removal.aside);
    EXPECT_EQ(entries_below(control), before);
    EXPECT_EQ(read_file(control / "cancel"), "cancel");
    EXPECT_TRUE(fs::is_symlink(control / "shared" / "link"));
    EXPECT_EQ(entry_of(control).mode, 01777u);
    EXPECT_EQ(entry_of(control).uid, 0u);
    EXPECT_EQ(entry_count(machine.program_data()), 1);  // the data folder alone

    // Nothing was left for the remover: a removal asked for now is the
    // first it makes, and once it is done all of theirs is still there.
    fs::create_directory(control / "flush");
    auto dir = platform::safe_fs::Dir::open(control);
    ASSERT_TRUE(dir.has_value());
    ASSERT_TRUE(removal.aside->take(*dir, control, "flush", "stale-flush").has_value());
    removal.let_go();
    EXPECT_TRUE(eventually([&] { return !fs::exists(fs::symlink_status(control / "stale-flush")); }));
    EXPECT_EQ(removal.passes->load(), 1);
    EXPECT_EQ(entries_below(control), before);
    EXPECT_TRUE(second_users_part_whole(control / "shared"));
    EXPECT_EQ(read_file(outside / "precious"), "p");
}

// What an earlier build set aside whole (`control.aside`, its `control`,
// `earlier` and `cut-short` folders, the cancel folders moved into it) is
// taken up once, off the start's path, as its owners could remove it: the
// service's own folders go, users' entries go as far as their owners could
// delete them, and what stays is back in `control` under a stale name.
// Beside the data folder nothing is taken by its name.
TEST_F(DataDirTest, AStartTakesUpWhatAnEarlierBuildSetAsideWithItsOwnersRights) {
    constexpr int kEntriesLeft = 400;
    constexpr size_t kPassEntries = 50;
    const fs::path data = machine.data();
    const fs::path control = data / "control";
    const fs::path held = data / "control.aside";
    const fs::path target = machine.root() / "target";
    ASSERT_TRUE(data_dir.harden().has_value());
    open_to_users(machine);
    fs::create_directories(target);
    write_file(target / "kept", "k");

    // Made by their users in `control`, as the earlier build found them.
    ASSERT_EQ(as_nobody([&] { return std::string(::mkdir((control / "mine").c_str(), 0755) == 0 ? "ok" : "no"); }),
              "ok");
    ASSERT_TRUE(make_shared_tree(control / "mine" / "shared"));
    const auto made = as_nobody([&] {
        bool ok = ::mkdir((control / "deeper").c_str(), 0755) == 0 &&
                  ::symlink(target.c_str(), (control / "deeper" / "link").c_str()) == 0 &&
                  ::mkdir((control / "stale-1700000000000000000").c_str(), 0755) == 0 &&
                  write_new_file(control / "note", "n", 0600) == "ok";
        for (int i = 0; ok && i < kEntriesLeft; ++i)
            ok = write_new_file(control / "deeper" / std::to_string(i), "x", 0600) == "ok" &&
                 write_new_file(control / ("loose-" + std::to_string(i)), "x", 0600) == "ok";
        return std::string(ok ? "ok" : "failed");
    });
    ASSERT_EQ(made, "ok");
    ASSERT_EQ(as_user(kSecondUser, [&] { return write_new_file(control / "x", "x", 0600); }), "ok");
    // Set aside by the earlier build, as root.
    for (const auto& folder : {held / "control", held / "earlier" / "control", held / "cut-short" / "control"})
        fs::create_directories(folder);
    fs::rename(control / "mine", held / "control" / "mine");
    fs::rename(control / "note", held / "control" / "note");
    // More of them in one of its folders than a pass looks at.
    for (int i = 0; i < kEntriesLeft; ++i)
        fs::rename(control / ("loose-" + std::to_string(i)), held / "control" / ("loose-" + std::to_string(i)));
    fs::rename(control / "deeper", held / "earlier" / "control" / "deeper");
    fs::rename(control / "x", held / "cut-short" / "control" / "x");
    fs::rename(control / "stale-1700000000000000000", held / "stale-1700000000000000000");
    // An administrator's folder of the name an earlier build used beside
    // the data folder.
    const fs::path admins = machine.program_data() / "Corvane.aside";
    fs::create_directories(admins / "control");
    write_file(admins / "control" / "theirs", "a");

    // Held before its first pass, then again before its second. The
    // latches go, and open, before the remover, which waits for the pass
    // under way; what that pass touches goes after it.
    std::promise<void> at_second;
    auto reached_second = at_second.get_future();
    auto passes = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<AsideFolder> aside;
    Latch first, second;
    aside = std::make_shared<AsideFolder>(
        AsideFolder::Settings{.pass_entries = kPassEntries,
                              .before_pass = [&, first_go = first.waiter(), second_go = second.waiter(), passes] {
                                  const int n = ++*passes;
                                  if (n == 1) first_go.wait();
                                  if (n == 2) {
                                      at_second.set_value();
                                      second_go.wait();
                                  }
                              }});
    ASSERT_TRUE(DataDir(std::make_shared<const CommandRunner>(), engines::service_folder(), aside).harden());
    // The start itself neither walks nor moves it.
    EXPECT_TRUE(fs::is_empty(control));
    EXPECT_EQ(entry_count(held / "earlier" / "control" / "deeper"), kEntriesLeft + 1);
    // A pass looks at a bounded number of entries: a stop waits for one at most.
    first.open();
    ASSERT_EQ(reached_second.wait_for(10s), std::future_status::ready);
    EXPECT_GT(entry_count(control), 0);
    EXPECT_LE(entry_count(control), static_cast<long>(kPassEntries));
    second.open();
    EXPECT_TRUE(eventually([&] { return !fs::exists(fs::symlink_status(held)); }));
    std::string left;
    EXPECT_TRUE(eventually([&] {
        for (const auto& m : messages()) {
            static const std::regex stuck(
                R"(Could not remove the moved-aside cancel folder (stale-\d+): Permission denied \(os error 13\))");
            std::smatch match;
            if (std::regex_match(m, match, stuck)) left = match[1];
        }
        return !left.empty() && entry_count(control) == 1;
    }));
    // What nobody could not delete is back, whole, where nobody reaches it;
    // what its owners could delete is gone, links unfollowed.
    EXPECT_TRUE(second_users_part_whole(control / left / "shared"));
    EXPECT_EQ(entry_of(control / left).uid, kNobody);
    EXPECT_FALSE(fs::exists(control / left / "shared" / "nobodys"));
    EXPECT_EQ(read_file(target / "kept"), "k");
    EXPECT_EQ(read_file(admins / "control" / "theirs"), "a");
    EXPECT_EQ(entry_count(machine.program_data()), 2);
}

// What an earlier build nested deeper than its own folders ever went is
// left where it is, not taken for the service's own.
TEST_F(DataDirTest, WhatAnEarlierBuildNestedTooDeepStaysWhereItIs) {
    constexpr int kLevels = 17;
    const fs::path data = machine.data();
    const fs::path control = data / "control";
    ASSERT_TRUE(data_dir.harden().has_value());
    open_to_users(machine);
    ASSERT_EQ(as_nobody([&] { return std::string(::mkdir((control / "mine").c_str(), 0755) == 0 ? "ok" : "no"); }),
              "ok");
    ASSERT_TRUE(make_shared_tree(control / "mine" / "shared"));
    fs::path deep = data / "control.aside";
    for (int i = 0; i < kLevels; ++i) deep /= "earlier";
    fs::create_directories(deep / "control");
    fs::rename(control / "mine", deep / "control" / "mine");

    HeldRemoval removal;
    ASSERT_TRUE(DataDir(std::make_shared<const CommandRunner>(), engines::service_folder(), removal.aside).harden());
    removal.let_go();
    EXPECT_TRUE(eventually([&] { return logged("Left \"earlier\" in place: nested too deep"); }));
    EXPECT_TRUE(second_users_part_whole(deep / "control" / "mine" / "shared"));
    EXPECT_EQ(read_file(deep / "control" / "mine" / "shared" / "nobodys"), "n");
    EXPECT_TRUE(fs::is_empty(control));
}

TEST_F(DataDirTest, UntrustedEntriesAreMovedAside) {
    struct Case {
        std::string name;
        bool link;
    };
    const fs::path data = machine.data();
    const fs::path elsewhere = machine.root() / "elsewhere";
    for (const Case& c : {Case{"foreign folder", false}, Case{"link", true}, Case{"plain file", false}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(elsewhere);
        for (const auto& p : moved_aside()) fs::remove_all(p);
        fs::remove_all(data);
        fs::create_directories(elsewhere);
        write_file(elsewhere / "keep", "mine");
        ::chmod((elsewhere / "keep").c_str(), 0640);
        if (c.name == "foreign folder") {
            fs::create_directories(data);
            write_file(data / "planted", "x");
            ::chown(data.c_str(), nobody(), nobody());
        } else if (c.link) {
            fs::create_directory_symlink(elsewhere, data);
        } else {
            write_file(data, "x");
        }
        log->clear();

        ASSERT_TRUE(data_dir.harden().has_value());
        auto aside = moved_aside();
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_TRUE(std::regex_match(aside[0].filename().string(), std::regex(R"(Corvane\.untrusted-\d+)")));
        EXPECT_TRUE(logged(fmt::format("Data folder was not created by the service (link: {}), moved to \"{}\"", c.link,
                                       aside[0].string())));
        EXPECT_EQ(entry_of(data).uid, 0u);
        EXPECT_EQ(entry_of(data).mode, 0755u);
        // A link's target is never touched.
        EXPECT_EQ(read_file(elsewhere / "keep"), "mine");
        EXPECT_EQ(entry_of(elsewhere / "keep").mode, 0640u);
        EXPECT_EQ(entry_of(elsewhere).uid, 0u);
        if (c.name == "foreign folder") {
            EXPECT_TRUE(fs::exists(aside[0] / "planted"));
        }
    }
}

TEST_F(DataDirTest, LinksInsideAreRemovedDownToEightLevels) {
    const fs::path data = machine.data();
    const fs::path target = machine.root() / "target";
    fs::create_directories(target);
    write_file(target / "secret", "s");
    ::chmod((target / "secret").c_str(), 0640);
    fs::path level8 = data;
    for (int i = 1; i <= 8; ++i) level8 /= "d" + std::to_string(i);
    fs::create_directories(level8 / "d9");
    fs::create_directories(data / "control");
    fs::create_directory_symlink(target, data / "top");
    fs::create_directory_symlink(target, data / "control" / "cancel");
    fs::create_symlink(target / "secret", level8 / "at8");
    fs::create_symlink(target / "secret", level8 / "d9" / "at9");
    log->clear();

    DataDir::remove_links(data, 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / "top")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / "control" / "cancel")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(level8 / "at8")));
    EXPECT_TRUE(fs::is_symlink(level8 / "d9" / "at9"));
    EXPECT_TRUE(logged("Data folder entry \"" + (data / "top").string() + "\" is a link, removing it"));

    // The rights walk passes the deep link without following it.
    ASSERT_TRUE(data_dir.harden().has_value());
    EXPECT_TRUE(fs::is_symlink(level8 / "d9" / "at9"));
    EXPECT_EQ(read_file(target / "secret"), "s");
    EXPECT_EQ(entry_of(target / "secret").mode, 0640u);
}

TEST_F(DataDirTest, AHardLinkInControlDoesNotLendItsRightsToAFileElsewhere) {
    const fs::path data = machine.data();
    fs::create_directories(data / "control");
    const fs::path outside = machine.root() / "system-file";
    write_file(outside, "root's");
    ::chmod(outside.c_str(), 0600);
    fs::create_hard_link(outside, data / "control" / "planted");

    ASSERT_TRUE(data_dir.harden().has_value());
    EXPECT_EQ(entry_of(outside).mode, 0600u);
    EXPECT_EQ(read_file(outside), "root's");
}

TEST_F(DataDirTest, IcaclsOutcomesAreLogged) {
    const fs::path tools = machine.root() / "tools";
    fs::create_directories(tools);
    write_file(tools / "icacls", "#!/bin/sh\necho ' out text ' ; echo ' err text ' >&2; exit 5\n");
    ::chmod((tools / "icacls").c_str(), 0755);
    DataDir(std::make_shared<const CommandRunner>(tools)).run_icacls({"x"}, "label one");
    EXPECT_TRUE(logged("icacls label one failed (exit code Some(5)): err text out text"));

    DataDir(std::make_shared<const CommandRunner>(machine.root() / "no-tools")).run_icacls({"x"}, "label two");
    bool found = false;
    for (const auto& m : messages()) found = found || m.starts_with("Failed to run icacls (label two): ");
    EXPECT_TRUE(found);

    fs::create_directories(machine.root() / "ok");
    data_dir.run_icacls({(machine.root() / "ok").string(), "/grant", "*S-1-5-4:R"}, "label three");
    EXPECT_TRUE(logged("icacls label three: OK"));
}

// Records what it is asked to run and answers as if the program had run
// for longer than its limit.
class RecordingRunner : public CommandRunner {
public:
    std::expected<CommandOutput, CommandError> run_with_timeout(const Command& command,
                                                                uint64_t limit_seconds) const override {
        std::string line = command.program;
        for (const auto& arg : command.args) line += " " + arg;
        calls.push_back(fmt::format("{} [{} s]", line, limit_seconds));
        return std::unexpected(CommandError{CommandError::Kind::timed_out, 0, "icacls did not finish within 30 s"});
    }
    mutable std::vector<std::string> calls;
};

TEST_F(DataDirTest, TheHardeningGoesThroughTheRunnerItIsGivenStepByStep) {
    // What a previous start left, with a file beside the folders.
    for (auto name : {"xray", "control", "openvpn"}) fs::create_directories(machine.data() / name);
    write_file(machine.data() / "service.log", "");
    auto runner = std::make_shared<RecordingRunner>();
    auto handler = DataDir(runner, machine.root() / "service").harden();
    ASSERT_TRUE(handler.has_value());
    const std::string d = machine.data().string();
    EXPECT_EQ(
        runner->calls,
        (std::vector<std::string>{
            "icacls " + d + " /setowner *S-1-5-18 /C /Q [30 s]",
            "icacls " + d +
                " /inheritance:r /grant *S-1-5-18:(OI)(CI)F /grant *S-1-5-32-544:(OI)(CI)F /grant *S-1-5-4:(RX) [30 s]",
            "icacls " + d + "/* /reset /C /Q [30 s]",
            "icacls " + d + "/openvpn/* /reset /T /C /Q [30 s]",
            "icacls " + d + "/xray/* /reset /T /C /Q [30 s]",
            "icacls " + d + "/* /setowner *S-1-5-18 /C /Q [30 s]",
            "icacls " + d + "/openvpn/* /setowner *S-1-5-18 /T /C /Q [30 s]",
            "icacls " + d + "/xray/* /setowner *S-1-5-18 /T /C /Q [30 s]",
            "icacls " + d + "/control /grant *S-1-5-4:M [30 s]",
            "icacls " + d + "/ipc_token /grant *S-1-5-4:R [30 s]",
        }));
    EXPECT_TRUE(logged("Failed to run icacls (give the data directory to SYSTEM): icacls did not finish within 30 s"));
    // The state it builds runs its programs the same way and looks for the
    // engines where it was told.
    EXPECT_EQ(handler->runner, runner);
    EXPECT_EQ(handler->service_folder, machine.root() / "service");
}

}  // namespace
