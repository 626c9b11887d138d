// The bridge: the run's key on every call, the shell's operations behind
// the window's permissions, program commands to the dispatcher, one answer
// each in the {ok, value | error} form.

#include "shell/bridge.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace shell = corvane_lib::shell;
using nlohmann::json;

namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

struct Harness {
    std::vector<std::string> ops;
    std::vector<corvane_lib::Invocation> dispatched;
    bool known = true;
    bool visible = false;
    bool accepted = false;
    shell::Bridge bridge{kKey,
                         shell::WindowOps{
                             [this] { ops.push_back("minimize"); },
                             [this] { ops.push_back("close"); },
                             [this] { ops.push_back("start_dragging"); },
                             [this] { ops.push_back("show"); },
                             [this] { ops.push_back("set_focus"); },
                             [this] { return visible; },
                             [] { return true; },
                         },
                         [this](corvane_lib::Invocation invocation) {
                             if (!known) return false;
                             dispatched.push_back(std::move(invocation));
                             return true;
                         }};

    // The answer, or none when the call was dropped.
    std::optional<json> call(const json& message) { return post(message.dump()); }
    std::optional<json> post(const std::string& text) {
        std::optional<json> answer;
        accepted = bridge.handle(text, [&](std::string reply) { answer = json::parse(reply); });
        return answer;
    }
    std::optional<json> invoke(const std::string& cmd, json args = json::object()) {
        return call({{"key", kKey}, {"cmd", cmd}, {"args", std::move(args)}});
    }
};

json error(const std::string& text) { return {{"ok", false}, {"error", text}}; }
json value(json v) { return {{"ok", true}, {"value", std::move(v)}}; }

TEST(Bridge, CallsWithoutTheRunsKeyAreDroppedUnanswered) {
    Harness h;
    testing::internal::CaptureStderr();
    const std::string wrong = "0123456789abcdef0123456789abcdee";
    const std::string dropped[] = {
        json({{"key", wrong}, {"cmd", "get_app_config"}, {"args", json::object()}}).dump(),
        json({{"key", kKey.substr(0, 31)}, {"cmd", "get_app_config"}}).dump(),
        json({{"key", kKey + "0"}, {"cmd", "get_app_config"}}).dump(),
        json({{"cmd", "get_app_config"}}).dump(),
        json({{"key", 7}, {"cmd", "get_app_config"}}).dump(),
        json({{"key", wrong}, {"cmd", "shell.window.show"}}).dump(),
        "not json",
        R"(["key"])",
    };
    for (const auto& message : dropped) {
        h.accepted = true;
        EXPECT_FALSE(h.post(message)) << message;
        EXPECT_FALSE(h.accepted) << message;
    }
    const std::string reported = testing::internal::GetCapturedStderr();
    EXPECT_NE(reported.find("wrong invocation key"), std::string::npos) << reported;
    // Nothing ran, and the key is never echoed.
    EXPECT_TRUE(h.ops.empty());
    EXPECT_TRUE(h.dispatched.empty());
    EXPECT_EQ(reported.find(wrong), std::string::npos);
}

TEST(Bridge, ProgramCommandsGoToTheDispatcherAndAnswerOnce) {
    Harness h;
    EXPECT_FALSE(h.invoke("login", {{"email", "a@b.example"}}).has_value());  // answered later by the command
    ASSERT_EQ(h.dispatched.size(), 1u);
    EXPECT_EQ(h.dispatched[0].name, "login");
    EXPECT_EQ(std::get<json>(h.dispatched[0].payload), json({{"email", "a@b.example"}}));

    std::vector<std::string> replies;
    ASSERT_TRUE(h.bridge.handle(json({{"key", kKey}, {"cmd", "get_app_config"}}).dump(),
                                [&](std::string reply) { replies.push_back(reply); }));
    ASSERT_EQ(h.dispatched.size(), 2u);
    EXPECT_EQ(std::get<json>(h.dispatched[1].payload), json::object());  // no args: an empty object
    h.dispatched[1].respond(std::string(R"({"version":"1.0.4"})"));
    h.dispatched[1].respond(std::unexpected(std::string("late")));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(json::parse(replies[0]), value({{"version", "1.0.4"}}));

    h.bridge.handle(json({{"key", kKey}, {"cmd", "set_autostart"}}).dump(),
                    [&](std::string reply) { replies.push_back(reply); });
    h.dispatched[2].respond(std::unexpected(std::string("SESSION_EXPIRED: gone")));
    EXPECT_EQ(json::parse(replies[1]), error("SESSION_EXPIRED: gone"));

    // A raw byte body reaches the command as bytes.
    std::optional<json> none = h.call({{"key", kKey}, {"cmd", "login"}, {"bytes", {1, 2, 255}}});
    EXPECT_FALSE(none);
    ASSERT_EQ(h.dispatched.size(), 4u);
    EXPECT_EQ(std::get<corvane_lib::Bytes>(h.dispatched[3].payload), (corvane_lib::Bytes{1, 2, 255}));
    EXPECT_EQ(h.call({{"key", kKey}, {"cmd", "login"}, {"bytes", {1, 256}}}), error("invalid invocation: bytes"));

    h.known = false;
    EXPECT_EQ(h.invoke("Login"), error("Command Login not found"));
    EXPECT_EQ(h.call({{"key", kKey}}), error("invalid invocation: no command name"));
}

TEST(Bridge, TheShellsOperationsAreCheckedAgainstTheWindowsPermissions) {
    Harness h;
    struct Case {
        const char* cmd;
        json answer;
        const char* op;  // the window operation it ran, if any
    };
    const Case cases[] = {
        {"shell.window.minimize", value(nullptr), "minimize"},
        {"shell.window.close", value(nullptr), "close"},
        {"shell.window.start_dragging", value(nullptr), "start_dragging"},
        {"shell.window.show", value(nullptr), "show"},
        {"shell.window.set_focus", value(nullptr), "set_focus"},
        {"shell.window.is_visible", value(false), nullptr},
        {"shell.window.is_minimized", value(true), nullptr},
        // Granted, but not a part of this shell.
        {"shell.window.title", error("Command shell.window.title not found"), nullptr},
        {"shell.path.join", error("Command shell.path.join not found"), nullptr},
        // Not granted to the window at all.
        {"shell.opener.open_url", error("Command shell.opener.open_url not allowed by ACL"), nullptr},
        {"shell.window.set_size", error("Command shell.window.set_size not allowed by ACL"), nullptr},
        {"shell.window.hide", error("Command shell.window.hide not allowed by ACL"), nullptr},
        {"shell.fs.read_file", error("Command shell.fs.read_file not allowed by ACL"), nullptr},
        {"shell.", error("Command shell. not allowed by ACL"), nullptr},
    };
    for (const auto& c : cases) {
        h.ops.clear();
        EXPECT_EQ(h.invoke(c.cmd), c.answer) << c.cmd;
        EXPECT_EQ(h.ops, c.op ? std::vector<std::string>{c.op} : std::vector<std::string>{}) << c.cmd;
    }
    h.visible = true;
    EXPECT_EQ(h.invoke("shell.window.is_visible"), value(true));
    EXPECT_TRUE(h.dispatched.empty());
}

TEST(Bridge, EventsReachThePageOnlyWhileSomeoneListens) {
    Harness h;
    EXPECT_FALSE(h.bridge.emit_script("tray-toggle"));
    auto first = h.invoke("shell.event.listen", {{"event", "tray-toggle"}});
    auto second = h.invoke("shell.event.listen", {{"event", "tray-toggle"}});
    ASSERT_TRUE(first && (*first)["ok"] == true && second && (*second)["ok"] == true);
    EXPECT_NE((*first)["value"], (*second)["value"]);
    auto script = h.bridge.emit_script("tray-toggle");
    ASSERT_TRUE(script);
    EXPECT_NE(script->find(R"("tray-toggle", null)"), std::string::npos) << *script;
    EXPECT_FALSE(h.bridge.emit_script("other"));

    EXPECT_EQ(h.invoke("shell.event.unlisten", {{"id", (*first)["value"]}}), value(nullptr));
    EXPECT_TRUE(h.bridge.emit_script("tray-toggle"));
    EXPECT_EQ(h.invoke("shell.event.unlisten", {{"id", (*second)["value"]}}), value(nullptr));
    EXPECT_FALSE(h.bridge.emit_script("tray-toggle"));

    EXPECT_EQ(h.invoke("shell.event.listen", json::object()),
              error("command shell.event.listen missing required key event"));
    h.invoke("shell.event.listen", {{"event", "tray-toggle"}});
    h.bridge.forget_listeners();
    EXPECT_FALSE(h.bridge.emit_script("tray-toggle"));
}

TEST(Bridge, ThePageScriptCarriesTheKeyAndAFreshKeyEachRun) {
    Harness h;
    const std::string script = h.bridge.page_script();
    EXPECT_NE(script.find('"' + kKey + '"'), std::string::npos);
    EXPECT_EQ(script.find('@'), std::string::npos);
    EXPECT_NE(script.find("__CORVANE__"), std::string::npos);

    auto a = shell::new_invocation_key();
    auto b = shell::new_invocation_key();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*a, *b);
}

}  // namespace
