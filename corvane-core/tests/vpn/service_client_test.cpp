// The service data folder as the application finds it, the IPC token and
// the cancel request, on real files in a temporary ProgramData.

#include "vpn/service_client.hpp"
#include "../support/env_var.hpp"
#include "../support/log_capture.hpp"
#include "../support/temp_dir.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

namespace fs = std::filesystem;
using core_test::EnvVar;
using corvane_core::vpn::cancel_file_path;
using corvane_core::vpn::ipc_token_path;
using corvane_core::vpn::read_ipc_token;
using corvane_core::vpn::request_cancel;
using corvane_core::vpn::service_data_dir;
using test_support::read_file;
using test_support::write_file;

namespace {

constexpr auto kCallLimit = std::chrono::seconds(60);
constexpr const char* kClientToken = "0123456789abcdef0123456789abcdef";

TEST(ServiceDataDir, FollowsProgramDataAsTheServiceDoes) {
    const struct {
        const char* program_data;
        const char* data_dir;
        const char* token;
        const char* cancel;
    } cases[] = {
        {nullptr, "/var/lib/Corvane", "/var/lib/Corvane/ipc_token", "/var/lib/Corvane/control/cancel"},
        {"/srv/data", "/srv/data/Corvane", "/srv/data/Corvane/ipc_token", "/srv/data/Corvane/control/cancel"},
        {"", "Corvane", "Corvane/ipc_token", "Corvane/control/cancel"},
        {"/srv/\xff", "/var/lib/Corvane", "/var/lib/Corvane/ipc_token", "/var/lib/Corvane/control/cancel"},
    };
    for (const auto& c : cases) {
        EnvVar program_data("ProgramData", c.program_data);
        SCOPED_TRACE(c.program_data ? c.program_data : "(unset)");
        EXPECT_EQ(service_data_dir(), fs::path(c.data_dir));
        EXPECT_EQ(ipc_token_path(), fs::path(c.token));
        EXPECT_EQ(cancel_file_path(), fs::path(c.cancel));
    }
}

class ServiceFiles : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(data_dir()); }
    fs::path data_dir() const { return dir_.path() / "Corvane"; }
    fs::path control() const { return data_dir() / "control"; }
    fs::path cancel() const { return control() / "cancel"; }

    // Bounded: a call that blocks on a planted FIFO fails the test.
    void cancel_within_limit() {
        auto done = std::async(std::launch::async, [] { request_cancel(); });
        if (done.wait_for(kCallLimit) != std::future_status::ready) {
            ADD_FAILURE() << "request_cancel blocked";
            std::abort();
        }
    }

    core_test::TempDir dir_;
    EnvVar program_data_{"ProgramData", dir_.path().c_str()};
    core_test::LogCapture log_;
};

TEST_F(ServiceFiles, TokenIsTrimmedAndNothingElseChecked) {
    const struct {
        std::string content;
        std::string token;
    } cases[] = {
        {std::string(kClientToken) + "\n", kClientToken},
        {std::string("  ") + kClientToken + " \r\n", kClientToken},
        {"\xE3\x80\x80short\t", "short"},  // Unicode white space too
        {"", ""},
        {"not hex at all", "not hex at all"},
    };
    for (const auto& c : cases) {
        write_file(data_dir() / "ipc_token", c.content);
        EXPECT_EQ(read_ipc_token(), c.token) << c.content;
    }
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ServiceFiles, UnreadableTokenGivesEmptyTextAndOneErrorLinePerCall) {
    const std::string path = (data_dir() / "ipc_token").string();
    EXPECT_EQ(read_ipc_token(), "");
    EXPECT_EQ(read_ipc_token(), "");
    const std::string missing =
        "Failed to read IPC token from " + path + ": No such file or directory (os error 2) — commands will fail auth";
    EXPECT_EQ(log_.messages(), (std::vector<std::string>{missing, missing}));
    ASSERT_EQ(log_.lines().size(), 2u);
    EXPECT_NE(log_.lines()[0].find("ERROR corvane_core::vpn::service_client] "), std::string::npos) << log_.lines()[0];

    log_.clear();
    write_file(path, std::string(kClientToken) + "\xff");
    EXPECT_EQ(read_ipc_token(), "");
    EXPECT_EQ(log_.messages(), std::vector<std::string>{"Failed to read IPC token from " + path +
                                                        ": the file is not valid UTF-8 — commands will fail auth"});

    log_.clear();
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_EQ(read_ipc_token(), "");
    EXPECT_EQ(log_.messages().size(), 1u);
}

TEST_F(ServiceFiles, CancelWritesExactlyTheSixBytes) {
    fs::create_directory(control());
    cancel_within_limit();
    EXPECT_EQ(read_file(cancel()), "cancel");
    write_file(cancel(), "a much longer earlier content\n");
    cancel_within_limit();
    EXPECT_EQ(read_file(cancel()), "cancel");
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ServiceFiles, CancelLeavesAnythingButAPlainFileAlone) {
    fs::create_directory(control());
    const fs::path elsewhere = dir_.path() / "elsewhere";
    write_file(elsewhere, "keep me");

    fs::create_directory(cancel());
    cancel_within_limit();
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(cancel())));
    EXPECT_TRUE(fs::is_empty(cancel()));
    fs::remove(cancel());

    fs::create_symlink(elsewhere, cancel());
    cancel_within_limit();
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(cancel())));
    EXPECT_EQ(read_file(elsewhere), "keep me");
    fs::remove(cancel());

    // Another user's hard link to one of this user's files (any user may
    // make one where the kernel does not protect hard links): never cut.
    fs::create_hard_link(elsewhere, cancel());
    cancel_within_limit();
    EXPECT_EQ(read_file(elsewhere), "keep me");
    fs::remove(cancel());

    const fs::path dangling_target = dir_.path() / "made-through-a-link";
    fs::create_symlink(dangling_target, cancel());
    cancel_within_limit();
    EXPECT_FALSE(fs::exists(fs::symlink_status(dangling_target)));
    fs::remove(cancel());

    // A FIFO nobody reads, then one a reader holds open: never waited on,
    // never written.
    ASSERT_EQ(::mkfifo(cancel().c_str(), 0666), 0);
    cancel_within_limit();
    EXPECT_EQ(fs::symlink_status(cancel()).type(), fs::file_type::fifo);
    const int reader = ::open(cancel().c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    cancel_within_limit();
    char byte = 0;
    EXPECT_LE(::read(reader, &byte, 1), 0);
    ::close(reader);
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ServiceFiles, CancelWithoutControlFolderCreatesNothing) {
    cancel_within_limit();
    EXPECT_FALSE(fs::exists(control()));
    EXPECT_TRUE(fs::is_empty(data_dir()));
    fs::remove(data_dir());
    cancel_within_limit();
    EXPECT_FALSE(fs::exists(data_dir()));
    EXPECT_TRUE(log_.lines().empty());
}

}  // namespace
