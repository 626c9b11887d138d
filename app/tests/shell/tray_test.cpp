// The tray on a session bus and an X server of its own, read and clicked
// as a panel would through the fake tray host.

#include "shell/tray.hpp"
#include "shell/app_icons.hpp"

#include "fakes/tray/fake_tray_watcher.hpp"
#include "support/inner_session.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>

namespace {

using corvane_lib::commands::TrayLabels;
using fake_tray::MenuEntry;

constexpr const char* kTraySessionMarker = "CORVANE_TEST_IN_TRAY_SESSION";
constexpr int kTraySessionLimitSeconds = 120;
constexpr auto kEventLimit = std::chrono::seconds(30);

// Runs the test `name` of the suite InSession in a new session bus and X
// server.
void run_in_tray_session(const std::string& name) {
    test_support::InnerSession session;
    session.marker = kTraySessionMarker;
    session.limit_seconds = kTraySessionLimitSeconds;
    session.display = true;
    test_support::run_inner_test(session, "InSession." + name);
}

TEST(TraySession, MenuAndIconAfterInstall) { run_in_tray_session("MenuAndIconAfterInstall"); }
TEST(TraySession, UpdateChangesTextsToolTipAndToggle) { run_in_tray_session("UpdateChangesTextsToolTipAndToggle"); }
TEST(TraySession, ClicksReachTheirActions) { run_in_tray_session("ClicksReachTheirActions"); }
TEST(TraySession, RegistersWithEachWatcherThatAppears) { run_in_tray_session("RegistersWithEachWatcherThatAppears"); }

// Inside the session: GTK on this thread, the watcher's blocking calls on
// another while this one keeps the main loop turning, so the tray answers.
class InSession : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv(kTraySessionMarker) == nullptr) GTEST_SKIP() << "runs only inside its session";
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }

    void install() {
        auto installed =
            corvane_lib::shell::install_tray({[this] { ++toggles; }, [this] { ++shows; }, [this] { ++quits; }});
        ASSERT_TRUE(installed) << installed.error();
    }

    void start_watcher() {
        watcher.emplace();
        ASSERT_TRUE(watcher->ready()) << watcher->error();
    }

    // A panel that is there before the icon, and the icon registered with it.
    void panel_then_icon() {
        ASSERT_NO_FATAL_FAILURE(start_watcher());
        ASSERT_NO_FATAL_FAILURE(install());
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

    // The icon's well-known name.
    static std::string item_name() { return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1"; }

    // Until this process owns `name` on the session bus, at most kEventLimit.
    bool owns_name(const std::string& name) {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (bus == nullptr) return false;
        bool owned = false;
        const guint watch = g_bus_watch_name_on_connection(
            bus, name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, gpointer flag) { *static_cast<bool*>(flag) = true; },
            nullptr, &owned, nullptr);
        const bool seen = loop_until([&] { return owned; });
        g_bus_unwatch_name(watch);
        g_object_unref(bus);
        return seen;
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

// The pixel in the middle of an embedded PNG as ARGB bytes, decoded here
// on its own.
std::string middle_pixel(std::span<const unsigned char> png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    EXPECT_TRUE(gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr));
    EXPECT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
    GdkPixbuf* picture = gdk_pixbuf_loader_get_pixbuf(loader);
    const int w = gdk_pixbuf_get_width(picture);
    const int h = gdk_pixbuf_get_height(picture);
    const int channels = gdk_pixbuf_get_n_channels(picture);
    const guchar* p =
        gdk_pixbuf_read_pixels(picture) + (h / 2) * gdk_pixbuf_get_rowstride(picture) + (w / 2) * channels;
    const std::string argb{static_cast<char>(channels == 4 ? p[3] : 0xff), static_cast<char>(p[0]),
                           static_cast<char>(p[1]), static_cast<char>(p[2])};
    g_object_unref(loader);
    return argb;
}

TEST_F(InSession, MenuAndIconAfterInstall) {
    ASSERT_NO_FATAL_FAILURE(panel_then_icon());
    EXPECT_EQ(shown(menu()), (Shown{{"Corvane", false, false},
                                    {"Connect", true, false},
                                    {"", true, true},
                                    {"Show Corvane", true, false},
                                    {"", true, true},
                                    {"Quit", true, false}}));
    const auto properties = item();
    EXPECT_EQ(properties.id, "main");
    EXPECT_EQ(properties.category, "ApplicationStatus");
    EXPECT_EQ(properties.title, "Corvane");
    EXPECT_EQ(properties.status, "Active");
    // Not a menu: a left click is the panel's Activate, not the menu.
    EXPECT_EQ(properties.item_is_menu, std::optional<bool>(false));
    ASSERT_TRUE(properties.tooltip);
    EXPECT_EQ(properties.tooltip->title, "Corvane");
    EXPECT_EQ(properties.tooltip->description, "");
    // The picture travels in the properties, no icon name or file.
    EXPECT_EQ(properties.icon_name, "");
    ASSERT_EQ(properties.pixmaps.size(), 2u);
    const std::span<const unsigned char> pngs[] = {corvane_lib::shell::tray_icon_png(),
                                                   corvane_lib::shell::window_icon_png()};
    const int sizes[] = {128, 256};
    for (size_t i = 0; i < 2; ++i) {
        const auto& pixmap = properties.pixmaps[i];
        EXPECT_EQ(pixmap.width, sizes[i]);
        EXPECT_EQ(pixmap.height, sizes[i]);
        ASSERT_EQ(pixmap.argb.size(), static_cast<size_t>(sizes[i] * sizes[i] * 4));
        const size_t middle =
            (static_cast<size_t>(sizes[i] / 2) * static_cast<size_t>(sizes[i]) + static_cast<size_t>(sizes[i] / 2)) * 4;
        EXPECT_EQ(pixmap.argb.substr(middle, 4), middle_pixel(pngs[i])) << sizes[i];
    }
    // Registered by its own well-known name, with the protocol's path.
    EXPECT_EQ(watcher->registrations(), std::vector<std::string>{item_name()});

    auto again = corvane_lib::shell::install_tray({});
    EXPECT_FALSE(again);
}

TEST_F(InSession, UpdateChangesTextsToolTipAndToggle) {
    ASSERT_NO_FATAL_FAILURE(panel_then_icon());
    TrayLabels labels;
    labels.status = repeat("ä", 100);
    labels.toggle = repeat("t", 40);
    labels.toggle_enabled = false;
    labels.show = "Fenster_zeigen";
    labels.quit = repeat("€", 41);
    labels.tooltip = "Corvane: " + repeat("ü", 130);
    corvane_lib::shell::update_tray(labels);
    EXPECT_EQ(shown(menu()), (Shown{{repeat("ä", 80), false, false},
                                    {repeat("t", 40), false, false},
                                    {"", true, true},
                                    {"Fenster_zeigen", true, false},
                                    {"", true, true},
                                    {repeat("€", 40), true, false}}));
    EXPECT_TRUE(beside_loop([this] { return watcher->wait_for_signal("NewToolTip", 1, kEventLimit); }));
    auto properties = item();
    ASSERT_TRUE(properties.tooltip);
    EXPECT_EQ(properties.tooltip->title, "Corvane: " + repeat("ü", 111));
    EXPECT_EQ(properties.title, "Corvane");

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
    ASSERT_NO_FATAL_FAILURE(panel_then_icon());
    click("Connect");
    EXPECT_TRUE(loop_until([this] { return toggles == 1; }));
    click("Show Corvane");
    EXPECT_TRUE(loop_until([this] { return shows == 1; }));
    // A left click (Activate) and a middle one both reveal.
    auto activated = beside_loop([this] { return watcher->activate(); });
    EXPECT_TRUE(activated) << activated.error();
    EXPECT_TRUE(loop_until([this] { return shows == 2; }));
    activated = beside_loop([this] { return watcher->secondary_activate(); });
    EXPECT_TRUE(activated) << activated.error();
    EXPECT_TRUE(loop_until([this] { return shows == 3; }));
    // The greyed status item does nothing: quit, clicked after it, comes alone.
    click("Corvane");
    click("Quit");
    EXPECT_TRUE(loop_until([this] { return quits == 1; }));
    EXPECT_EQ(toggles, 1);
    EXPECT_EQ(shows, 3);
}

TEST_F(InSession, RegistersWithEachWatcherThatAppears) {
    ASSERT_NO_FATAL_FAILURE(install());
    // The icon is on the bus and no panel is: the first watcher comes later.
    ASSERT_TRUE(owns_name(item_name()));
    ASSERT_NO_FATAL_FAILURE(start_watcher());
    ASSERT_TRUE(beside_loop([this] { return watcher->wait_for_item(kEventLimit); }));
    EXPECT_EQ(item().id, "main");

    // A panel started again gets the icon again, menu and all.
    watcher.reset();
    ASSERT_NO_FATAL_FAILURE(start_watcher());
    ASSERT_TRUE(beside_loop([this] { return watcher->wait_for_item(kEventLimit); }));
    EXPECT_EQ(watcher->registrations().size(), 1u);
    click("Show Corvane");
    EXPECT_TRUE(loop_until([this] { return shows == 1; }));
}

}  // namespace
