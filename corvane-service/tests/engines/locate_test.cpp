/*
 * Checks where engine programs are looked up and which files are refused. The fixture gives a test
 * an empty folder named after the process id, and the test passes that folder to a locate
 * function, often after placing small scripts in it. A lookup has three outcomes: a path, an empty
 * value when nothing usable is there, or an error text when the file's owner or mode is not
 * acceptable.
 */
#include "engines/locate.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/service_names.hpp"

namespace fs = std::filesystem;

namespace {

class EngineLookup : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("corvane-locate-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path file(const std::string& name, mode_t mode = 0755) {
        fs::path p = dir_ / name;
        fs::create_directories(p.parent_path());
        // The temporary stream closes at the end of this statement, so the text is written before
        // the mode is set. The mode needs its own call: under a umask of 022 the stream creates
        // the file as 0644, without an execute bit.
        std::ofstream(p) << "#!/bin/sh\n";
        ::chmod(p.c_str(), mode);
        return p;
    }
    fs::path dir_;
};

}  // namespace

TEST_F(EngineLookup, OnlyPlainFilesCount) {
    const fs::path xray = file("xray");
    EXPECT_EQ(engines::locate_xray(dir_).value(), xray);

    fs::remove(xray);
    fs::create_directory(xray);  // a folder of that name
    EXPECT_EQ(engines::locate_xray(dir_).value(), std::nullopt);

    fs::remove(xray);
    // The target is itself a plain executable file, so the link alone explains the empty answer.
    fs::create_symlink(file("elsewhere"), xray);  // a link is not followed
    EXPECT_EQ(engines::locate_xray(dir_).value(), std::nullopt);

    EXPECT_EQ(engines::locate_sing_box(dir_).value(), std::nullopt);
}

TEST_F(EngineLookup, ServiceFolderWinsOverInstallationFolder) {
    if (!fs::is_regular_file("/usr/sbin/openvpn")) GTEST_SKIP() << "openvpn not installed";
    EXPECT_EQ(engines::locate_openvpn(dir_).value(), fs::path("/usr/sbin/openvpn"));
    const fs::path local = file("openvpn");
    EXPECT_EQ(engines::locate_openvpn(dir_).value(), local);
}

TEST_F(EngineLookup, WgIsNeverAbsentAndNeverSearched) {
    // The result holds a path, not an optional one: an empty folder still gives the fixed
    // /usr/bin/wg, whether or not that file exists.
    auto wg = engines::locate_wg(dir_);
    ASSERT_TRUE(wg.has_value());
    EXPECT_EQ(*wg, fs::path("/usr/bin/wg"));
    EXPECT_EQ(engines::locate_wg(dir_).value(), fs::path("/usr/bin/wg"));
    const fs::path local = file("wg");
    EXPECT_EQ(engines::locate_wg(dir_).value(), local);
}

TEST_F(EngineLookup, WintunGivesTheFolder) {
    if (!fs::exists("/dev/net/tun")) GTEST_SKIP() << "no TUN device";
    EXPECT_EQ(engines::locate_wintun(dir_).value(), dir_);
}

TEST_F(EngineLookup, UnsafeFilesAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another owner";
    // A case breaks one rule at a time: 0775 and 0757 keep root as owner, and owner 65534 keeps
    // the usual 0755.
    const struct {
        const char* name;
        mode_t mode;
        uid_t owner;
    } cases[] = {{"group writable", 0775, 0}, {"world writable", 0757, 0}, {"foreign owner", 0755, 65534}};
    for (const auto& c : cases) {
        const fs::path xray = file("xray", c.mode);
        ASSERT_EQ(::chown(xray.c_str(), c.owner, 0), 0);
        ::chmod(xray.c_str(), c.mode);
        auto found = engines::locate_xray(dir_);
        ASSERT_FALSE(found.has_value()) << c.name;
        EXPECT_EQ(found.error(), "Refusing to run xray: the file must be owned by root and writable by nobody else");
        fs::remove(xray);
    }
}

TEST(EngineLookupFolder, IsTheFolderOfTheRunningExecutable) {
    EXPECT_EQ(engines::service_folder(), fs::path(CORVANE_BUILD_DIR) / "bin");
}

TEST(EngineMissing, TextNamesTheFileTwice) {
    EXPECT_EQ(
        engines::engine_missing_text("sing-box.exe"),
        "ENGINE_MISSING:sing-box.exe: sing-box.exe is missing. Your antivirus may have quarantined it: restore it "
        "or reinstall Corvane.");
}
