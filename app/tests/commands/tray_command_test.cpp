// The tray texts: the cut to a number of scalar values, and `update_tray`
// through the dispatcher with the shell's hook in place of the tray.

#include "commands/tray_labels.hpp"
#include "support/app_fixture.hpp"

#include <optional>

using namespace app_test;
using corvane_lib::commands::cut_to_scalars;
using corvane_lib::commands::TrayLabels;
using nlohmann::json;

namespace {

std::string repeat(std::string_view piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(CutToScalars, Table) {
    struct Case {
        std::string text;
        size_t limit;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", 40, ""},
        {"Quit", 40, "Quit"},
        {"Quit", 0, ""},
        {repeat("a", 40), 40, repeat("a", 40)},  // exactly at the limit: whole
        {repeat("a", 41), 40, repeat("a", 40)},
        {repeat("é", 41), 40, repeat("é", 40)},  // two bytes each: 80 bytes kept, not 40
        {repeat("€", 40), 40, repeat("€", 40)},  // three bytes each, at the limit
        {"ab€c", 3, "ab€"},
        {"ab€c", 2, "ab"},                // never a piece of the euro sign
        {"😀😀😀", 2, "😀😀"},                 // four bytes each
        {"x\xCC\x81yz", 2, "x\xCC\x81"},  // a combining mark is a scalar value of its own
    };
    for (const auto& c : cases) EXPECT_EQ(cut_to_scalars(c.text, c.limit), c.expected) << c.text << " / " << c.limit;
}

class UpdateTray : public AppTest {
protected:
    std::vector<TrayLabels> shown;
    bool with_shell = true;

    corvane_lib::commands::Context context() override {
        auto c = AppTest::context();
        if (with_shell) c.shell.update_tray = [this](const TrayLabels& labels) { shown.push_back(labels); };
        return c;
    }

    static json labels(json changes = json::object()) {
        json value = {{"status", "Disconnected"}, {"toggle", "Connect"}, {"toggle_enabled", true},
                      {"show", "Show Corvane"},   {"quit", "Quit"},      {"tooltip", "Corvane: Disconnected"}};
        value.update(changes);
        return value;
    }
    // Answered before the dispatcher returns, as every inline command.
    Outcome update(json value) {
        bool dispatched = false;
        auto answer = start("update_tray", json{{"labels", std::move(value)}}, &dispatched);
        EXPECT_TRUE(dispatched);
        EXPECT_TRUE(answer.ready());
        return answer.get();
    }
};

TEST_F(UpdateTray, TextsReachTheTrayCutToTheirLimits) {
    const std::string status = repeat("s", 100);
    const std::string toggle = repeat("ö", 40);
    const std::string tooltip = "Corvane: " + repeat("€", 130);
    auto answer = update(labels({{"status", status},
                                 {"toggle", toggle},
                                 {"toggle_enabled", false},
                                 {"show", repeat("w", 41)},
                                 {"quit", repeat("q", 45)},
                                 {"tooltip", tooltip}}));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "null");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].status, repeat("s", 80));
    EXPECT_EQ(shown[0].toggle, toggle);
    EXPECT_FALSE(shown[0].toggle_enabled);
    EXPECT_EQ(shown[0].show, repeat("w", 40));
    EXPECT_EQ(shown[0].quit, repeat("q", 40));
    EXPECT_EQ(shown[0].tooltip, "Corvane: " + repeat("€", 111));

    // Unknown keys are skipped; short texts pass unchanged.
    auto plain = labels({{"extra", 1}});
    ASSERT_TRUE(update(plain));
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].status, "Disconnected");
    EXPECT_TRUE(shown[1].toggle_enabled);
    EXPECT_EQ(shown[1].tooltip, "Corvane: Disconnected");
}

TEST_F(UpdateTray, RefusedLabelsChangeNothing) {
    const std::string head = "invalid args `labels` for command `update_tray`: ";
    json without_quit = labels();
    without_quit.erase("quit");
    const std::vector<std::pair<json, std::string>> cases = {
        {json("Connected"), "invalid type: string \"Connected\", expected struct TrayLabels"},
        {json(7), "invalid type: integer `7`, expected struct TrayLabels"},
        {json(), "invalid type: null, expected struct TrayLabels"},
        {without_quit, "missing field `quit`"},
        {labels({{"toggle_enabled", "yes"}}), "invalid type: string \"yes\", expected a boolean"},
        {labels({{"status", nullptr}}), "invalid type: null, expected a string"},
    };
    for (const auto& [value, cause] : cases) {
        auto answer = update(value);
        ASSERT_FALSE(answer) << value.dump();
        EXPECT_EQ(answer.error(), head + cause) << value.dump();
    }
    EXPECT_TRUE(shown.empty());
}

TEST_F(UpdateTray, WithoutAShellTheAnswerIsTheSame) {
    with_shell = false;
    auto answer = update(labels());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "null");
}

}  // namespace
