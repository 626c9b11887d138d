// The running programs offered for split tunnelling.

#include "commands/running_apps.hpp"
#include "common/text_case.hpp"
#include "platform/process.hpp"
#include "support/app_fixture.hpp"

#include <cstdlib>
#include <filesystem>

using namespace app_test;
using corvane_lib::commands::RunningApp;
namespace fs = std::filesystem;
namespace cmd = corvane_lib::commands;

namespace {

TEST(RunningApps, OneEntryPerNameSortedByLowerCasedName) {
    const std::vector<std::string> paths = {
        "/opt/zoom/Zoom.exe",
        "/usr/lib/chromium/chromium",
        "/home/u/other/Chromium",      // the same name in another case: the first one listed stays
        "/usr/lib/chromium/chromium",  // a second instance
        "/usr/bin/Explorer.EXE",       // the shell, whatever its case
        "/usr/sbin/openvpn",           // engines and this application
        "/opt/corvane/corvane",
        "/usr/lib/webkit/WebKitWebProcess",
        "/usr/bin/wireguard-go",
        "/usr/bin/WG",
        "/usr/bin/bash",
        "/opt/ÄPFEL/Äpfel",  // full Unicode lower-casing for the key
        "/opt/a/äpfel",
        "/" + std::string(1100, 'x'),  // longer than the path query allows
        "/usr/bin/",                   // no file name
        "",
    };
    const auto apps = cmd::collect_running_apps(paths);
    EXPECT_EQ(apps, (std::vector<RunningApp>{{"chromium", "/usr/lib/chromium/chromium"},
                                             {"Zoom.exe", "/opt/zoom/Zoom.exe"},
                                             {"Äpfel", "/opt/ÄPFEL/Äpfel"}}));
    EXPECT_EQ(cmd::to_json(apps).substr(0, 51), R"([{"name":"chromium","path":"/usr/lib/chromium/chrom)");
    EXPECT_EQ(cmd::to_json({}), "[]");
}

TEST(RunningApps, LowerCasingIsUnicodeNotAscii) {
    EXPECT_EQ(corvane_common::text::unicode_lower("ÀÉÎÕÜ-Σ"), "àéîõü-σ");
    EXPECT_TRUE(cmd::is_excluded_process_name("SvcHost.EXE"));
    EXPECT_FALSE(cmd::is_excluded_process_name("svchost"));
}

class RunningProcesses : public AppTest {
protected:
    fs::path dir = [] {
        std::string pattern = (fs::temp_directory_path() / "corvane-apps-XXXXXX").string();
        return fs::path(::mkdtemp(pattern.data()));
    }();
    std::vector<platform::process::Child> children;

    void run_copy_of_sleep(const std::string& name) {
        const fs::path copy = dir / name;
        fs::copy_file("/bin/sleep", copy);
        platform::process::SpawnOptions options;
        options.program = copy;
        options.args = {"60"};
        auto child = platform::process::spawn(options);
        ASSERT_TRUE(child) << child.error().text;
        children.push_back(std::move(*child));
    }
    ~RunningProcesses() override {
        for (auto& child : children) (void)child.terminate_and_wait();
        fs::remove_all(dir);
    }
};

TEST_F(RunningProcesses, ProgramsOfThisMachineAreListed) {
    run_copy_of_sleep("Probe-Ärger");
    run_copy_of_sleep("wireguard-go");
    const auto apps = nlohmann::json::parse(ok("list_running_apps"));
    bool probe = false;
    for (const auto& app : apps) {
        EXPECT_NE(app["name"], "wireguard-go");
        if (app["name"] == "Probe-Ärger") {
            probe = true;
            EXPECT_EQ(app["path"], (dir / "Probe-Ärger").string());
        }
    }
    EXPECT_TRUE(probe) << apps.dump();
}

}  // namespace
