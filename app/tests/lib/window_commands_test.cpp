// show_main_window and reveal_main_window hand their work to the shell's
// hooks; a hidden start keeps the page's show from showing anything.

#include "lib/process_values.hpp"
#include "support/app_fixture.hpp"

#include <atomic>

using namespace app_test;

namespace {

class WindowCommands : public AppTest {
protected:
    // Atomic so that a hook may count on another thread than the one the test reads from.
    std::atomic<int> shows{0};
    std::atomic<int> reveals{0};
    bool with_hooks = true;

    // Adds counting hooks to the fixture's context. with_hooks is read each time a context is
    // made, so a test has to change it before its first command.
    corvane_lib::commands::Context context() override {
        auto c = AppTest::context();
        if (with_hooks) {
            c.shell.show_main_window = [this] { ++shows; };
            c.shell.reveal_main_window = [this] { ++reveals; };
        }
        return c;
    }
    void TearDown() override {
        AppTest::TearDown();
        // START_HIDDEN is shared by the whole process; left true, it would suppress the show in
        // whichever test runs next.
        corvane_lib::START_HIDDEN.store(false);
    }
};

TEST_F(WindowCommands, ShowOnlyWhenNotStartedHiddenRevealAlways) {
    struct Case {
        bool hidden;
        const char* command;
        int shows;
        int reveals;
    };
    const Case cases[] = {
        {false, "show_main_window", 1, 0},
        {true, "show_main_window", 0, 0},
        {false, "reveal_main_window", 0, 1},
        {true, "reveal_main_window", 0, 1},
    };
    for (const auto& c : cases) {
        // Both counters start again from zero, so each row states the calls of its own command and
        // not a running total.
        shows = 0;
        reveals = 0;
        corvane_lib::START_HIDDEN.store(c.hidden);
        // The answer is "null" even when a hidden start suppresses the show, so only the counters
        // tell the two cases apart.
        EXPECT_EQ(ok(c.command), "null") << c.command;
        EXPECT_EQ(shows.load(), c.shows) << c.command << " hidden " << c.hidden;
        EXPECT_EQ(reveals.load(), c.reveals) << c.command << " hidden " << c.hidden;
    }
}

TEST_F(WindowCommands, WithoutAShellTheyAnswerNullAllTheSame) {
    with_hooks = false;
    EXPECT_EQ(ok("show_main_window"), "null");
    EXPECT_EQ(ok("reveal_main_window"), "null");
}

}  // namespace
