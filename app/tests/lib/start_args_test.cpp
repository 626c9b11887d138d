/*
 * Checks that a hidden start is recognised only from a whole argument equal to --hidden, at any
 * place after argv[0].
 */
#include "lib/start_args.hpp"

#include <gtest/gtest.h>

#include <vector>

TEST(HiddenStart, OnlyTheExactSwitchAfterTheProgramPath) {
    const struct {
        // Unlike the argv of main, these lists have no null pointer at the end, so is_hidden_start
        // must stop at argc.
        std::vector<const char*> argv;
        bool hidden;
    } cases[] = {
        {{"corvane", "--hidden"}, true},
        {{"corvane", "a", "b", "--hidden"}, true},
        {{"corvane", "--hidden", "--hidden"}, true},
        {{"corvane"}, false},
        {{"corvane", "--Hidden"}, false},
        {{"corvane", "-hidden"}, false},
        {{"corvane", "---hidden"}, false},
        {{"corvane", "--hidden=1"}, false},
        {{"corvane", "--hidden "}, false},
        {{"corvane", "hidden"}, false},
        {{"--hidden"}, false},  // the program path itself
    };
    for (const auto& c : cases) {
        EXPECT_EQ(corvane_lib::is_hidden_start(static_cast<int>(c.argv.size()), c.argv.data()), c.hidden)
            << c.argv.back();
    }
}
