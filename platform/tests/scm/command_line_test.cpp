// The Windows command-line rules the service manager model uses for the
// registered binary path.

#include "platform/scm.hpp"

#include <gtest/gtest.h>

namespace scm = platform::scm;

// Checks the exact quoted form as well as the way back, since a quoter and splitter wrong in the
// same way would still round-trip.
TEST(CommandLine, QuotingAndSplittingRoundTrip) {
    struct Case {
        std::string argument;
        std::string quoted;
    };
    // Backslashes double only before a quote: `space end\` needs quotes, so its last one becomes
    // two, while `end\\` stays bare and unchanged. The empty argument needs quotes or it would
    // vanish.
    const std::vector<Case> cases = {
        {"/opt/corvane/corvane-service", "/opt/corvane/corvane-service"},
        {"/opt/my corvane/corvane-service", "\"/opt/my corvane/corvane-service\""},
        {"a\tb", "\"a\tb\""},
        {"a\nb", "\"a\nb\""},
        {"a\vb", "\"a\vb\""},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"trailing\\ ", "\"trailing\\ \""},
        {"end\\\\", "end\\\\"},
        {"space end\\", "\"space end\\\\\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        EXPECT_EQ(scm::quote_argument(c.argument), c.quoted);
        // A second argument shows where the first ends: an undoubled backslash before the closing
        // quote would pull `--next` into it.
        auto back = scm::split_command_line(c.quoted + " --next");
        // Stops here on a wrong count, as the indexing below needs both elements.
        ASSERT_EQ(back.size(), 2u);
        EXPECT_EQ(back[0], c.argument);
        EXPECT_EQ(back[1], "--next");
    }
}

TEST(CommandLine, ErrorTextsCarryTheCode) {
    EXPECT_EQ(scm::make_error(1060).text,
              "The specified service does not exist as an installed service. (os error 1060)");
    EXPECT_EQ(scm::make_error(1063).text,
              "The service process could not connect to the service controller. (os error 1063)");
}
