#include "auth/browser.hpp"
#include "../support/async_test.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;

TEST(DefaultBrowser, TheUrlHandlerGetsTheUrlAsItsOneArgumentAndNoInput) {
    core_test::TempDir dir;
    const auto handler = dir.path() / "xdg-open";
    const auto record = dir.path() / "args";
    {
        std::ofstream script(handler);
        script << "#!/bin/sh\n"
               << "{ printf '%s\\n' \"$#\" \"$1\"; readlink /proc/self/fd/0; } > '" << record.string() << ".tmp'\n"
               << "mv '" << record.string() << ".tmp' '" << record.string() << "'\n";
    }
    std::filesystem::permissions(handler, std::filesystem::perms::owner_all);
    const std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);

    // Nothing in it may reach a shell as syntax.
    const std::string url =
        "https://accounts.oauth.test/o/auth?a=1&b=$(touch " + (dir.path() / "x").string() + ") 'c';d|e";
    auto opened = corvane_core::auth::open_in_default_browser(url);
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(opened) << opened.error();

    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    std::ifstream in(record);
    const std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, "1\n" + url + "\n/dev/null\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "x"));
}

TEST(DefaultBrowser, AHandlerThatCannotStartIsAFailure) {
    core_test::TempDir dir;
    const std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", dir.path().c_str(), 1);
    auto opened = corvane_core::auth::open_in_default_browser("https://accounts.oauth.test/");
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_FALSE(opened);
    EXPECT_FALSE(opened.error().empty());
}
