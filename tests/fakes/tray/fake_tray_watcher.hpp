#pragma once
// A fake of the desktop's tray host for tests: it owns the name
// org.kde.StatusNotifierWatcher on the session bus, so a tray icon (a
// StatusNotifierItem) registers with it, and then reads that icon and its
// menu as a panel would, clicks them and counts the icon's signals.
//
// The watcher serves the bus on a thread of its own (its own connection and
// GMainContext). Its calls block the calling thread until the icon's
// process answers: when the icon lives in the same process, call them from
// a thread other than the one running the icon's main loop.
//
//     fake_tray::FakeTrayWatcher watcher;          // before the icon exists
//     ASSERT_TRUE(watcher.ready()) << watcher.error();
//     ASSERT_TRUE(watcher.wait_for_item(std::chrono::seconds(10)));
//     auto menu = watcher.menu();                   // labels, enabled, ids
//     watcher.click("Quit");

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fake_tray {

namespace detail {
struct WatcherState;
}

// One entry of the menu's top level, as the menu protocol gives it.
struct MenuEntry {
    int32_t id = 0;     // the protocol's id, the one click() takes
    std::string label;  // as shown: mnemonic marks taken out
    bool enabled = true;
    bool visible = true;
    bool separator = false;
};

// A picture as the protocol carries it: ARGB32, network byte order.
struct Pixmap {
    int32_t width = 0;
    int32_t height = 0;
    std::string argb;
};

struct ToolTip {
    std::string icon_name;
    std::vector<Pixmap> pixmaps;
    std::string title;
    std::string description;
};

// What a panel shows of the icon.
struct ItemProperties {
    std::string id;
    std::string category;
    std::string title;
    std::string status;
    std::string icon_name;
    std::vector<Pixmap> pixmaps;
    std::optional<ToolTip> tooltip;
    std::optional<bool> item_is_menu;
    std::string menu_path;
};

class FakeTrayWatcher {
public:
    // Bounded: gives up on the bus after `limit`.
    explicit FakeTrayWatcher(std::chrono::milliseconds limit = std::chrono::seconds(10));
    ~FakeTrayWatcher();
    FakeTrayWatcher(const FakeTrayWatcher&) = delete;
    FakeTrayWatcher& operator=(const FakeTrayWatcher&) = delete;

    // Owns the watcher's name on the session bus.
    [[nodiscard]] bool ready() const;
    [[nodiscard]] std::string error() const;

    // Until an icon has registered, at most `limit`.
    [[nodiscard]] bool wait_for_item(std::chrono::milliseconds limit);
    // What each registration gave, in order.
    [[nodiscard]] std::vector<std::string> registrations() const;
    // Until the icons have sent the signal `name` `count` times in all, at
    // most `limit`.
    [[nodiscard]] bool wait_for_signal(const std::string& name, int count, std::chrono::milliseconds limit);

    // Of the first registered icon; each call asks the icon afresh.
    [[nodiscard]] std::expected<ItemProperties, std::string> item() const;
    [[nodiscard]] std::expected<std::vector<MenuEntry>, std::string> menu() const;
    // A click on the entry with this protocol id, or on the first entry
    // labelled so.
    [[nodiscard]] std::expected<void, std::string> click(int32_t id) const;
    [[nodiscard]] std::expected<void, std::string> click(std::string_view label) const;
    // The icon's activation (a left click) and secondary activation (the
    // middle click).
    [[nodiscard]] std::expected<void, std::string> activate() const;
    [[nodiscard]] std::expected<void, std::string> secondary_activate() const;

private:
    [[nodiscard]] std::expected<void, std::string> activate(const char* method) const;

    detail::WatcherState* state_;
    std::thread thread_;
};

}  // namespace fake_tray
