// The tray on a session bus and an X server of its own, read and clicked
// as a panel would through the fake tray host.

#include "shell/tray.hpp"
#include "shell/app_icons.hpp"

#include "fakes/tray/fake_tray_watcher.hpp"
#include "support/inner_session.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using corvane_lib::commands::TrayLabels;
using fake_tray::MenuEntry;

constexpr const char* kTraySessionMarker = "CORVANE_TEST_IN_TRAY_SESSION";
constexpr int kTraySessionLimitSeconds = 120;
constexpr auto kEventLimit = std::chrono::seconds(30);

// Runs the test `name` of the suite InSession in a new session bus and X
// server, with a temporary HOME for the icon file.
void run_in_tray_session(const std::string& name) {
    test_support::InnerSession session;
    session.marker = kTraySessionMarker;
    session.limit_seconds = kTraySessionLimitSeconds;
    session.display = true;
    session.prepare = "XDG_DATA_HOME=\"$HOME/data\"; export XDG_DATA_HOME; ";
    test_support::run_inner_test(session, "InSession." + name);
}

TEST(TraySession, MenuAndIconAfterInstall) { run_in_tray_session("MenuAndIconAfterInstall"); }
TEST(TraySession, UpdateChangesTextsTitleAndToggle) { run_in_tray_session("UpdateChangesTextsTitleAndToggle"); }
TEST(TraySession, ClicksReachTheirActions) { run_in_tray_session("ClicksReachTheirActions"); }

// Inside the session: GTK on this thread, the watcher's blocking calls on
// another while this one keeps the main loop turning, so the tray answers.
class InSession : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv(kTraySessionMarker) == nullptr) GTEST_SKIP() << "runs only inside its session";
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        watcher.emplace();
        ASSERT_TRUE(watcher->ready()) << watcher->error();
        auto installed =
            corvane_lib::shell::install_tray({[this] { ++toggles; }, [this] { ++shows; }, [this] { ++quits; }});
        ASSERT_TRUE(installed) << installed.error();
        ASSERT_TRUE(beside_loop([this] { return watcher->wait_for_item(kEventLimit); }));
    }

    template <class Work>
    auto beside_loop(Work work) -> decltype(work()) {
        std::atomic<bool> done = false;
        std::optional<decltype(work())> result;
        std::thread side([&] {
            result.emplace(work());
            done = true;
            g_main_context_wakeup(nullptr);
        });
        while (!done) g_main_context_iteration(nullptr, TRUE);
        side.join();
        return std::move(*result);
    }

    // Turns the main loop until `done`, at most kEventLimit.
    bool loop_until(const std::function<bool()>& done) {
        bool expired = false;
        const guint timer = g_timeout_add(
            static_cast<guint>(std::chrono::milliseconds(kEventLimit).count()),
            [](gpointer flag) -> gboolean {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &expired);
        while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
        if (!expired) g_source_remove(timer);
        return done();
    }

    std::vector<MenuEntry> menu() {
        auto entries = beside_loop([this] { return watcher->menu(); });
        EXPECT_TRUE(entries) << entries.error();
        return entries.value_or(std::vector<MenuEntry>{});
    }
    fake_tray::ItemProperties item() {
        auto properties = beside_loop([this] { return watcher->item(); });
        EXPECT_TRUE(properties) << properties.error();
        return properties.value_or(fake_tray::ItemProperties{});
    }
    void click(const std::string& label) {
        auto clicked = beside_loop([&] { return watcher->click(label); });
        EXPECT_TRUE(clicked) << clicked.error();
    }

    std::optional<fake_tray::FakeTrayWatcher> watcher;
    int toggles = 0;
    int shows = 0;
    int quits = 0;
};

// Label, enabled, separator: the top level as a panel shows it.
using Shown = std::vector<std::tuple<std::string, bool, bool>>;
Shown shown(const std::vector<MenuEntry>& entries) {
    Shown out;
    for (const auto& e : entries) {
        EXPECT_TRUE(e.visible) << e.label;
        out.emplace_back(e.separator ? "" : e.label, e.enabled, e.separator);
    }
    return out;
}

std::string repeat(std::string_view piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST_F(InSession, MenuAndIconAfterInstall) {
    EXPECT_EQ(shown(menu()), (Shown{{"Corvane", false, false},
                                    {"Connect", true, false},
                                    {"", true, true},
                                    {"Show Corvane", true, false},
                                    {"", true, true},
                                    {"Quit", true, false}}));
    const auto properties = item();
    EXPECT_EQ(properties.id, "main");
    EXPECT_EQ(properties.title, "Corvane");
    EXPECT_EQ(properties.status, "Active");
    // The embedded picture, written out where the indicator looks for it.
    const fs::path folder = fs::path(std::getenv("XDG_DATA_HOME")) / "com.corvane.app" / "tray";
    EXPECT_EQ(properties.icon_theme_path, folder.string());
    std::ifstream in(folder / (properties.icon_name + ".png"), std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), {});
    const auto png = corvane_lib::shell::tray_icon_png();
    EXPECT_EQ(written, std::string(reinterpret_cast<const char*>(png.data()), png.size()));
    EXPECT_TRUE(written.starts_with("\x89PNG"));

    auto again = corvane_lib::shell::install_tray({});
    EXPECT_FALSE(again);
}

TEST_F(InSession, UpdateChangesTextsTitleAndToggle) {
    TrayLabels labels;
    labels.status = repeat("ä", 100);
    labels.toggle = repeat("t", 40);
    labels.toggle_enabled = false;
    labels.show = "Fenster_zeigen";
    labels.quit = repeat("€", 41);
    labels.tooltip = "Corvane: " + repeat("x", 130);
    corvane_lib::shell::update_tray(labels);
    EXPECT_EQ(shown(menu()), (Shown{{repeat("ä", 80), false, false},
                                    {repeat("t", 40), false, false},
                                    {"", true, true},
                                    {"Fenster_zeigen", true, false},
                                    {"", true, true},
                                    {repeat("€", 40), true, false}}));
    EXPECT_EQ(item().title, "Corvane: " + repeat("x", 111));

    // The greyed toggle does nothing; "show" clicked after it arrives after it.
    click(repeat("t", 40));
    click("Fenster_zeigen");
    EXPECT_TRUE(loop_until([this] { return shows == 1; }));
    EXPECT_EQ(toggles, 0);

    labels.toggle = "Disconnect";
    labels.toggle_enabled = true;
    corvane_lib::shell::update_tray(labels);
    click("Disconnect");
    EXPECT_TRUE(loop_until([this] { return toggles == 1; }));
}

TEST_F(InSession, ClicksReachTheirActions) {
    click("Connect");
    EXPECT_TRUE(loop_until([this] { return toggles == 1; }));
    click("Show Corvane");
    EXPECT_TRUE(loop_until([this] { return shows == 1; }));
    // The middle click stands in for the left click an indicator lacks.
    auto activated = beside_loop([this] { return watcher->secondary_activate(); });
    EXPECT_TRUE(activated) << activated.error();
    EXPECT_TRUE(loop_until([this] { return shows == 2; }));
    // The greyed status item does nothing: quit, clicked after it, comes alone.
    click("Corvane");
    click("Quit");
    EXPECT_TRUE(loop_until([this] { return quits == 1; }));
    EXPECT_EQ(toggles, 1);
    EXPECT_EQ(shows, 2);
}

}  // namespace
