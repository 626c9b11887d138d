/*
 * Tests two limits on what clients can put into the service's log: an allowance of lines that
 * refills with time, and a cut on the length of quoted client text. The budget reads `now` through
 * a lambda, so time passes when a test moves it, and its own warnings land in the memory sink.
 */
#include "pipe/client_log_budget.hpp"

#include "common/log.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/service_names.hpp"

namespace {

using namespace std::chrono_literals;

class ClientLogBudgetTest : public ::testing::Test {
protected:
    std::shared_ptr<corvane_common::logging::MemorySink> log = std::make_shared<corvane_common::logging::MemorySink>();
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    ClientLogBudget budget{[this] { return now; }};

    void SetUp() override {
        corvane_common::logging::install(
            {corvane_common::logging::Filter::parse("info"), corvane_common::logging::Colour::never, log});
    }
    void TearDown() override { corvane_common::logging::install(corvane_common::logging::Config{}); }

    int admitted(int tries) {
        int n = 0;
        for (int i = 0; i < tries; ++i) n += budget.admit() ? 1 : 0;
        return n;
    }
};

TEST_F(ClientLogBudgetTest, ABurstThenOneLineASecondThenOneWarningForWhatWasKeptBack) {
    EXPECT_EQ(admitted(25), 20);
    EXPECT_TRUE(log->messages().empty());

    now += 999ms;
    EXPECT_FALSE(budget.admit());
    now += 1ms;
    // Of the 25 tries 5 were held back, and the one at 999 ms makes 6; the warning comes with this
    // next admitted line.
    EXPECT_TRUE(budget.admit());
    EXPECT_EQ(log->messages(), std::vector<std::string>{"Suppressed 6 log lines about bad requests"});
    EXPECT_FALSE(budget.admit());

    // A quiet spell refills the burst, never more.
    now += 1h;
    log->clear();
    EXPECT_EQ(admitted(30), 20);
    // The 1 is the refusal from before the quiet hour. The 10 refused just now wait for the next
    // admitted line.
    EXPECT_EQ(log->messages(), std::vector<std::string>{"Suppressed 1 log lines about bad requests"});
}

TEST(ClipClientText, KeepsOneKibibyteWithoutSplittingACharacter) {
    struct Case {
        std::string name;
        std::string in;
        std::string out;
    };
    const std::string kib(1024, 'a');
    // "é" takes bytes 1024 and 1025, so the cut moves back to 1023 and leaves 2 + 2 = 4 bytes.
    const std::vector<Case> cases = {
        {"short", "abc", "abc"},
        {"exactly 1 KiB", kib, kib},
        {"one byte more", kib + "b", kib + "… (1 more bytes)"},
        {"a character across the cut", std::string(1023, 'a') + "é" + "zz", std::string(1023, 'a') + "… (4 more bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(clip_client_text(c.in), c.out) << c.name;
}

}  // namespace
