#include "common/log.hpp"

#include <gtest/gtest.h>

#include <regex>

TEST(LogLine, ExactFormat) {
    const std::string line = logging::format_line(logging::Level::info, "corvane_service", "Service stopped cleanly");
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  corvane_service\] Service stopped cleanly\n)")))
        << line;
    EXPECT_NE(logging::format_line(logging::Level::error, "t", "m").find(" ERROR t] m"), std::string::npos);
    EXPECT_NE(logging::format_line(logging::Level::warn, "t", "m").find(" WARN  t] m"), std::string::npos);
}

TEST(LogFilter, DirectivesMatchByModulePath) {
    const auto f = logging::Filter::parse("info,corvane_core::api_manager=debug,corvane_core::api_manager::probe=off,hyper=warn");
    using L = logging::Level;
    const struct {
        L level;
        const char* target;
        bool passes;
    } cases[] = {
        {L::info, "corvane_service", true},
        {L::debug, "corvane_service", false},
        {L::debug, "corvane_core::api_manager", true},
        {L::debug, "corvane_core::api_manager::domains", true},
        {L::debug, "corvane_core::api_manager_x", false},  // not the same module
        {L::error, "corvane_core::api_manager::probe", false},
        {L::info, "hyper", false},
        {L::warn, "hyper::client", true},
    };
    for (const auto& c : cases) EXPECT_EQ(f.enabled(c.level, c.target), c.passes) << c.target;
    EXPECT_FALSE(logging::Filter::parse("").enabled(L::warn, "x"));  // default: errors only
    EXPECT_TRUE(logging::Filter::parse("").enabled(L::error, "x"));
    EXPECT_TRUE(logging::Filter::parse("TRACE").enabled(L::trace, "x"));
    EXPECT_TRUE(logging::Filter::parse("warn,mymod").enabled(L::trace, "mymod::a"));
}

TEST(LogFacade, InstalledSinkGetsFilteredLines) {
    auto sink = std::make_shared<logging::MemorySink>();
    logging::install({logging::Filter::parse("info"), logging::Colour::always, sink});
    logging::info("corvane_service", "Hello {}", 42);
    logging::debug("corvane_service", "hidden");
    ASSERT_EQ(sink->messages(), std::vector<std::string>{"Hello 42"});
    EXPECT_NE(sink->lines()[0].find("\x1b["), std::string::npos);  // "always" colours even a non-terminal
}
