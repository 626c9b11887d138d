#pragma once
// Steps on the page of a running app, through its test hook: waiting for a
// state of the page, finding and clicking buttons, filling inputs, and
// snapshots of the steps. Every wait is bounded.

#include "support/app_test_hook.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace test_support {

// How long one step may take the page, inside the hook's own limit.
inline constexpr std::chrono::milliseconds kPageStepLimit{25000};

inline nlohmann::json must(const AppTestHook::Result& result) {
    EXPECT_TRUE(result) << (result ? "" : result.error());
    return result ? *result : nlohmann::json();
}

// Waits until `condition` (a script expression) holds in the page: checked
// now, after every change to the document and at every frame (for what only
// styles show), bounded. False on time-out.
inline bool wait_page(const AppTestHook& hook, const std::string& condition,
                      std::chrono::milliseconds limit = kPageStepLimit) {
    const std::string script = R"js(
        const holds = () => { try { return Boolean()js" +
                               condition +
                               R"js(); } catch { return false; } };
        if (holds()) return true;
        return await new Promise((resolve) => {
            let done = false;
            const finish = (value) => {
                if (done) return;
                done = true;
                observer.disconnect();
                clearTimeout(limit);
                resolve(value);
            };
            const observer = new MutationObserver(() => { if (holds()) finish(true); });
            const frame = () => { if (done) return; if (holds()) finish(true); else requestAnimationFrame(frame); };
            const limit = setTimeout(() => finish(holds()), )js" +
                               std::to_string(limit.count()) + R"js();
            observer.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
            requestAnimationFrame(frame);
        });
    )js";
    auto result = hook.eval(script, limit + std::chrono::seconds(5));
    EXPECT_TRUE(result) << (result ? "" : result.error());
    return result && *result == true;
}

// The script that finds a button by its accessible text (label or content).
inline std::string button(const std::string& name) {
    return "[...document.querySelectorAll('button')].find((b) => (b.getAttribute('aria-label') ?? "
           "b.textContent).trim() === " +
           nlohmann::json(name).dump() + ")";
}

inline std::string text_shown(const std::string& selector, const std::string& text) {
    return "[...document.querySelectorAll(" + nlohmann::json(selector).dump() +
           ")].some((e) => e.textContent.trim() === " + nlohmann::json(text).dump() + ")";
}

inline void click(const AppTestHook& hook, const std::string& element) {
    must(hook.eval("const e = " + element + "; if (!e) throw new Error('nothing to click'); e.click();"));
}

// Gives the input `selector` the value `value` as typing would, for React.
inline void fill(const AppTestHook& hook, const std::string& selector, const std::string& value) {
    must(hook.eval("const input = document.querySelector(" + nlohmann::json(selector).dump() +
                   "); input.focus(); "
                   "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, " +
                   nlohmann::json(value).dump() + "); input.dispatchEvent(new Event('input', { bubbles: true }));"));
}

// Numbered PNGs of the web view in `folder`. An app that may not write
// there (another user's) writes into `staging`, and the test copies.
class Snapshots {
public:
    Snapshots(const AppTestHook& hook, std::filesystem::path folder,
              std::optional<std::filesystem::path> staging = std::nullopt)
        : hook_(hook), folder_(std::move(folder)), staging_(std::move(staging)) {
        std::filesystem::create_directories(folder_);
    }
    void take(const std::string& step) {
        const std::string name = std::to_string(++count_) + "-" + step + ".png";
        const nlohmann::json shot = must(hook_.snapshot(staging_.value_or(folder_) / name));
        EXPECT_EQ(shot["width"], 420) << step;
        if (!staging_) return;
        std::error_code ec;
        std::filesystem::copy_file(*staging_ / name, folder_ / name, std::filesystem::copy_options::overwrite_existing,
                                   ec);
        EXPECT_FALSE(ec) << step << ": " << ec.message();
    }

private:
    const AppTestHook& hook_;
    std::filesystem::path folder_;
    std::optional<std::filesystem::path> staging_;
    int count_ = 0;
};

}  // namespace test_support
