// The icacls host tool: the argument forms the service uses and what they
// make of owner and mode bits, through the real binary.

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

int run_icacls(const std::vector<std::string>& args) {
    std::string command = std::string(CORVANE_BUILD_DIR) + "/bin/tools/icacls";
    for (const auto& a : args) command += " '" + a + "'";
    command += " >/dev/null 2>&1";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

uid_t owner_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_uid;
}

class IcaclsTool : public ::testing::Test {
protected:
    fs::path root;
    void SetUp() override {
        char pattern[] = "/tmp/corvane-icacls-XXXXXX";
        root = ::mkdtemp(pattern);
    }
    void TearDown() override { fs::remove_all(root); }
    void touch(const fs::path& p, unsigned mode) {
        std::ofstream(p) << "x";
        ::chmod(p.c_str(), mode);
    }
};

TEST_F(IcaclsTool, TheDataFolderSequence) {
    const fs::path data = root / "Corvane";
    fs::create_directories(data / "control");
    fs::create_directories(data / "openvpn" / "sub");
    touch(data / "openvpn" / "sub" / "f", 0644);
    touch(data / "ipc_token", 0666);
    touch(data / "control" / "note", 0600);
    passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ::chown((data / "openvpn" / "sub" / "f").c_str(), nobody->pw_uid, nobody->pw_gid);
    ::chmod(data.c_str(), 0777);

    EXPECT_EQ(run_icacls({data.string(), "/setowner", "*S-1-5-18", "/C", "/Q"}), 0);
    EXPECT_EQ(run_icacls({data.string(), "/inheritance:r", "/grant", "*S-1-5-18:(OI)(CI)F", "/grant",
                          "*S-1-5-32-544:(OI)(CI)F", "/grant", "*S-1-5-4:(RX)"}),
              0);
    EXPECT_EQ(mode_of(data), 0755u);
    EXPECT_EQ(run_icacls({data.string() + "\\*", "/reset", "/T", "/C", "/Q"}), 0);
    EXPECT_EQ(run_icacls({(data / "*").string(), "/setowner", "*S-1-5-18", "/T", "/C", "/Q"}), 0);
    EXPECT_EQ(mode_of(data / "openvpn"), 0700u);
    EXPECT_EQ(mode_of(data / "openvpn" / "sub" / "f"), 0600u);
    EXPECT_EQ(owner_of(data / "openvpn" / "sub" / "f"), 0u);
    EXPECT_EQ(mode_of(data / "control"), 0700u);

    EXPECT_EQ(run_icacls({(data / "control").string(), "/grant", "*S-1-5-4:(OI)(CI)M"}), 0);
    // Users add entries there and remove only their own.
    EXPECT_EQ(mode_of(data / "control"), 01777u);
    EXPECT_EQ(mode_of(data / "control" / "note"), 0666u);
    // An entry reset below a folder users may modify inherits that.
    EXPECT_EQ(run_icacls({(data / "control" / "*").string(), "/reset", "/T", "/C", "/Q"}), 0);
    EXPECT_EQ(mode_of(data / "control" / "note"), 0666u);

    EXPECT_EQ(run_icacls({(data / "ipc_token").string(), "/grant", "*S-1-5-4:R"}), 0);
    EXPECT_EQ(mode_of(data / "ipc_token"), 0644u);
}

TEST_F(IcaclsTool, RefusalsAndExitCodes) {
    fs::create_directories(root / "d");
    EXPECT_EQ(run_icacls({(root / "missing").string(), "/reset"}), 2);
    EXPECT_EQ(run_icacls({(root / "d").string(), "/setowner", "*S-1-5-99"}), 1);
    EXPECT_EQ(run_icacls({(root / "d").string(), "/grant", "*S-1-5-4:(XX)"}), 87);
    EXPECT_EQ(run_icacls({(root / "d").string(), "/frobnicate"}), 87);
}

TEST_F(IcaclsTool, WalksNeverFollowLinks) {
    const fs::path tree = root / "tree";
    const fs::path outside = root / "outside";
    fs::create_directories(tree);
    fs::create_directories(outside);
    touch(outside / "f", 0640);
    ::chmod(outside.c_str(), 0750);
    fs::create_directory_symlink(outside, tree / "dir-link");
    fs::create_symlink(outside / "f", tree / "file-link");
    ::chmod(tree.c_str(), 0777);  // so /reset would hand out modify rights

    EXPECT_EQ(run_icacls({(tree / "*").string(), "/reset", "/T", "/C", "/Q"}), 0);
    EXPECT_EQ(run_icacls({tree.string(), "/grant", "*S-1-5-4:(OI)(CI)M"}), 0);
    EXPECT_EQ(mode_of(outside), 0750u);
    EXPECT_EQ(mode_of(outside / "f"), 0640u);
    EXPECT_TRUE(fs::is_symlink(tree / "dir-link"));
}

// A hard link to another user's file, planted in a folder users may write,
// is never handed to root nor opened up, whichever step meets it (and
// whatever fs.protected_hardlinks would have let the user link).
TEST_F(IcaclsTool, HardLinkedFilesAreLeftAlone) {
    passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const fs::path control = root / "control";
    const fs::path victim = root / "victim";
    fs::create_directories(control);
    ::chmod(control.c_str(), 0777);
    touch(victim, 0640);
    ::chown(victim.c_str(), nobody->pw_uid, nobody->pw_gid);
    fs::create_hard_link(victim, control / "planted");
    touch(control / "own", 0640);
    ::chown((control / "own").c_str(), nobody->pw_uid, nobody->pw_gid);

    struct Step {
        std::vector<std::string> args;
        bool changes_owner;
        uid_t own_owner;  // of the file with one name: a grant passes on only to the system's
    };
    for (const auto& step :
         {Step{{(control / "*").string(), "/setowner", "*S-1-5-18", "/T", "/C", "/Q"}, true, nobody->pw_uid},
          Step{{(control / "*").string(), "/reset", "/T", "/C", "/Q"}, false, nobody->pw_uid},
          Step{{control.string(), "/grant", "*S-1-5-4:(OI)(CI)M"}, false, 0}}) {
        SCOPED_TRACE(step.args[1]);
        ::chown((control / "own").c_str(), step.own_owner, step.own_owner);
        ::chmod((control / "own").c_str(), 0640);
        (void)run_icacls(step.args);
        EXPECT_EQ(owner_of(victim), nobody->pw_uid);
        EXPECT_EQ(mode_of(victim), 0640u);
        // The step itself ran: the file with one name was changed.
        if (step.changes_owner) {
            EXPECT_EQ(owner_of(control / "own"), 0u);
        } else {
            EXPECT_EQ(mode_of(control / "own"), 0666u);
        }
    }
}

}  // namespace
