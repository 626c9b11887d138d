// Application names of the split-tunnel settings and the process-path
// patterns made of them.

#include "vpn/split_tunnel.hpp"

#include <gtest/gtest.h>

#include <regex>

using corvane_core::vpn::split_tunnel_app_names;
using corvane_core::vpn::split_tunnel_path_regexes;
using corvane_core::vpn::SplitTunnelConfig;
using corvane_core::vpn::SplitTunnelMode;

namespace {

using Names = std::vector<std::string>;

SplitTunnelConfig config(SplitTunnelMode mode, Names apps) { return {mode, std::move(apps)}; }

// sing-box reads the pattern as an RE2 expression; "(?i)" is its flag for
// case-blind matching, which std::regex takes as an option instead.
bool matches(const std::string& pattern, const std::string& path) {
    EXPECT_TRUE(pattern.starts_with("(?i)")) << pattern;
    return std::regex_search(path, std::regex(pattern.substr(4), std::regex::ECMAScript | std::regex::icase));
}

TEST(SplitTunnel, NamesTable) {
    const std::string name255(255, 'a');
    const std::string name256(256, 'b');
    const struct {
        const char* what;
        Names apps;
        Names expected;
    } cases[] = {
        {"path, bare name and blanks give one name",
         {"C:\\Program Files\\App\\app.exe", "APP.EXE", "  app.exe \t", "/usr/bin/App.Exe"},
         {"app.exe"}},
        {"order of first occurrences", {"b.exe", "a.exe", "B.EXE"}, {"b.exe", "a.exe"}},
        {"blank and separator-ended entries dropped", {"", "   ", "C:\\Tools\\", "/opt/x/", "\xC2\xA0"}, {}},
        {"trimmed again after the cut", {"C:\\x\\ tool.exe "}, {"tool.exe"}},
        {"255 bytes stay, 256 go", {name255, name256}, {name255}},
        {"case of non-ASCII letters counts", {"Über.exe", "über.exe"}, {"Über.exe", "über.exe"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split_tunnel_app_names(config(SplitTunnelMode::exclude, c.apps)), c.expected) << c.what;
    }
}

TEST(SplitTunnel, OnePatternPerKeptName) {
    const auto patterns = split_tunnel_path_regexes(
        config(SplitTunnelMode::include, {"app.exe", "APP.exe", "c++ (x64).exe", "a$^|[]{}*?\\b"}));
    ASSERT_EQ(patterns, (Names{"(?i)[\\\\/]app\\.exe$", "(?i)[\\\\/]c\\+\\+ \\(x64\\)\\.exe$", "(?i)[\\\\/]b$"}));
    EXPECT_TRUE(matches(patterns[0], "C:\\Program Files\\App\\APP.EXE"));
    EXPECT_TRUE(matches(patterns[0], "/usr/bin/app.exe"));
    EXPECT_FALSE(matches(patterns[0], "C:\\x\\myapp.exe"));
    EXPECT_FALSE(matches(patterns[0], "C:\\x\\app.exe.bak"));
    EXPECT_FALSE(matches(patterns[0], "C:\\x\\appXexe"));
    EXPECT_TRUE(matches(patterns[1], "D:\\Games\\C++ (X64).EXE"));
    const auto specials = split_tunnel_path_regexes(config(SplitTunnelMode::exclude, {"a.+*?()|[]{}^$z"}));
    EXPECT_EQ(specials, Names{"(?i)[\\\\/]a\\.\\+\\*\\?\\(\\)\\|\\[\\]\\{\\}\\^\\$z$"});
    EXPECT_TRUE(matches(specials[0], "/x/a.+*?()|[]{}^$z"));
}

TEST(SplitTunnel, ActiveOnlyWithAModeAndAName) {
    EXPECT_TRUE(config(SplitTunnelMode::exclude, {"a.exe"}).is_active());
    EXPECT_TRUE(config(SplitTunnelMode::include, {"", "a.exe"}).is_active());
    EXPECT_FALSE(config(SplitTunnelMode::exclude, {}).is_active());
    EXPECT_FALSE(config(SplitTunnelMode::include, {" ", "C:\\dir\\"}).is_active());
    EXPECT_FALSE(config(SplitTunnelMode::off, {"a.exe"}).is_active());
}

}  // namespace
