/*
 * Checks the text of log lines, the level filter and the installed logger with its memory, file,
 * rotating and standard error sinks. Format tests call format_line directly, while facade tests
 * install a configuration and log through the level functions, so that a record passes the filter
 * before it reaches the sink. The installed logger belongs to the whole process, so a test that
 * logs installs its own configuration first, and several put an empty one back at the end. The
 * closed pipe test logs in a forked child, which keeps its changed standard error and signal
 * action out of the test process.
 */
#include "common/log.hpp"
#include "support/fork_alone.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

TEST(LogLine, ExactFormat) {
    const std::string line = corvane_common::logging::format_line(corvane_common::logging::Level::info,
                                                                  "corvane_service", "Service stopped cleanly");
    // The level is padded to five characters, so INFO and WARN are followed by two spaces and
    // ERROR by one. regex_match has to cover the whole line, its line feed included.
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  corvane_service\] Service stopped cleanly\n)")))
        << line;
    EXPECT_NE(corvane_common::logging::format_line(corvane_common::logging::Level::error, "t", "m").find(" ERROR t] m"),
              std::string::npos);
    EXPECT_NE(corvane_common::logging::format_line(corvane_common::logging::Level::warn, "t", "m").find(" WARN  t] m"),
              std::string::npos);
}

// Controls are shown escaped, in the plain form as in the coloured one.
TEST(LogLine, ControlsAreEscapedInThePlainFormToo) {
    // Carriage return, escape, backspace and delete become visible text, while a tab stays and a
    // line feed gains a four-space indent. U+0085 is valid UTF-8 and is shown by its code point,
    // but the lone byte 0xff has none and is shown as a byte.
    const struct {
        const char* message;
        const char* shown;
    } cases[] = {
        {"Connection lost: x\r[2026-01-31T09:15:02Z ERROR corvane_service] forged",
         "Connection lost: x\\r[2026-01-31T09:15:02Z ERROR corvane_service] forged"},
        {"\x1b[31mred\x1b[0m \x08\x7f", "\\x1b[31mred\\x1b[0m \\x08\\x7f"},
        {"tail\nof an engine log\tkept", "tail\n    of an engine log\tkept"},
        {"\xc2\x85 \xff caf\xc3\xa9", "\\u{85} \\xff caf\xc3\xa9"},
    };
    for (const auto& c : cases) {
        const std::string line =
            corvane_common::logging::format_line(corvane_common::logging::Level::info, "corvane_service", c.message);
        // Only the end is compared, because the line starts with the current time.
        EXPECT_TRUE(line.ends_with(std::string(" INFO  corvane_service] ") + c.shown + "\n")) << line;
    }
}

// A message quotes outside text, and every line break in it is the sender's:
// whatever it holds, a record stays one line starting with "[" and its
// further lines are indented, so nothing in it reads as a record of its own.
// The capture gives the message back whole.
TEST(LogLine, AMessageIsOneRecordWhateverItHolds) {
    // The second column is what format_line writes, with four spaces after each line feed of the
    // message. The third is what MemorySink hands back: that indent is gone, but the escapes stay.
    // In the "tail" case the message's own four spaces become eight in the record and must come
    // back as four.
    const struct {
        const char* message;
        const char* lines;  // the record after "] "
        const char* captured;
    } cases[] = {
        {"protocol 'x\n[2026-12-17T00:00:00Z INFO  corvane_service::kill_switch] Kill switch enabled' is not allowed",
         "protocol 'x\n    [2026-12-17T00:00:00Z INFO  corvane_service::kill_switch] Kill switch enabled' is not "
         "allowed",
         "protocol 'x\n[2026-12-17T00:00:00Z INFO  corvane_service::kill_switch] Kill switch enabled' is not allowed"},
        {"tail:\n\n    indented\n", "tail:\n    \n        indented\n    ", "tail:\n\n    indented\n"},
        {"x\r\n[t ERROR corvane_service] forged", "x\\r\n    [t ERROR corvane_service] forged",
         "x\\r\n[t ERROR corvane_service] forged"},
        {"x\u2028[t ERROR corvane_service] forged\u202e", "x\\u{2028}[t ERROR corvane_service] forged\\u{202e}",
         "x\\u{2028}[t ERROR corvane_service] forged\\u{202e}"},
    };
    namespace logging = corvane_common::logging;
    auto sink = std::make_shared<logging::MemorySink>();
    logging::install({logging::Filter::parse("info"), logging::Colour::never, sink});
    for (const auto& c : cases) {
        const std::string line = logging::format_line(logging::Level::error, "corvane_service::vpn_handler", c.message);
        EXPECT_TRUE(line.ends_with(std::string(" ERROR corvane_service::vpn_handler] ") + c.lines + "\n")) << line;
        // Visits each line feed inside the record and stops at the one that ends it, so every
        // further line is checked for its indent.
        for (size_t feed = line.find('\n'); feed + 1 < line.size(); feed = line.find('\n', feed + 1))
            EXPECT_EQ(line.substr(feed + 1, 4), "    ") << line;
        // All cases share one sink, so it is emptied for the comparison below to see just this
        // message.
        sink->clear();
        // The message is an argument and not the format string, so braces in it would stay plain
        // text.
        logging::error("corvane_service::vpn_handler", "{}", c.message);
        EXPECT_EQ(sink->messages(), std::vector<std::string>{c.captured});
    }
    // The logger outlives this test, so its configuration is replaced to keep later records out of
    // this sink.
    logging::install({});
}

// A record quotes outside text up to a bound: one huge message is a few
// KiB of log, its start and the count of what was left out, and its lines
// stay indented.
TEST(LogLine, ARecordKeepsOnlyTheStartOfAHugeMessage) {
    namespace logging = corvane_common::logging;
    // The bound is 4096 bytes of the message as given, before escapes and indents are added. In
    // the second case 25 bytes stand before the run of "k" and 16 after it, 1,000,041 in all, so
    // 4071 of the run are kept and 995,945 bytes are reported as left out.
    const struct {
        std::string message;
        std::string kept;  // the record after "] ", line end aside
    } cases[] = {
        {std::string(4096, 'k'), std::string(4096, 'k')},
        {"VPN error: xray config: '" + std::string(1'000'000, 'k') + "' is not allowed",
         "VPN error: xray config: '" + std::string(4096 - 25, 'k') + "… (" + std::to_string(1'000'000 + 41 - 4096) +
             " more bytes)"},
        // Controls are escaped after the cut: at most four bytes each.
        {std::string(100'000, '\x1b'), [] {
             // Each of the 4096 kept bytes grows to four characters, so this record holds 16 KiB
             // before its note, yet the note counts bytes of the message: 100,000 - 4096 = 95,904.
             std::string shown;
             for (int i = 0; i < 4096; ++i) shown += "\\x1b";
             return shown + "… (95904 more bytes)";
         }()},
        {"tail:\n" + std::string(5000, '\n'), "tail:\n    " + [] {
             // The word and its line feed take six bytes, so 4090 of the 5000 feeds still fit, and
             // 5006 - 4096 = 910 bytes are left out.
             std::string shown;
             for (int i = 0; i < 4096 - 6; ++i) shown += "\n    ";
             return shown;
         }() + "… (910 more bytes)"},
    };
    for (const auto& c : cases) {
        const std::string line = logging::format_line(logging::Level::error, "corvane_service::vpn_handler", c.message);
        const std::string head = " ERROR corvane_service::vpn_handler] ";
        // The position is used as an offset below, which makes no sense if the head is not found.
        ASSERT_NE(line.find(head), std::string::npos);
        // The failure text quotes just 40 characters, because a message here can be a million
        // bytes long.
        EXPECT_EQ(line.substr(line.find(head) + head.size()), c.kept + "\n") << c.message.substr(0, 40);
    }
}

TEST(LogFilter, DirectivesMatchByModulePath) {
    // The level without a path is the default for all targets. A path covers its module and
    // whatever lies below it after "::", so api_manager::domains takes debug from its parent. For
    // api_manager::probe both api_manager=debug and its own "off" apply, and "off" has to win,
    // even over an error.
    const auto f = corvane_common::logging::Filter::parse(
        "info,corvane_core::api_manager=debug,corvane_core::api_manager::probe=off,hyper=warn");
    using L = corvane_common::logging::Level;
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
    EXPECT_FALSE(corvane_common::logging::Filter::parse("").enabled(L::warn, "x"));  // default: errors only
    EXPECT_TRUE(corvane_common::logging::Filter::parse("").enabled(L::error, "x"));
    // Level names are read in capitals as well.
    EXPECT_TRUE(corvane_common::logging::Filter::parse("TRACE").enabled(L::trace, "x"));
    // A path without a level opens that module fully: trace passes below mymod although the
    // default is warn.
    EXPECT_TRUE(corvane_common::logging::Filter::parse("warn,mymod").enabled(L::trace, "mymod::a"));
}

TEST(LogFacade, InstalledSinkGetsFilteredLines) {
    auto sink = std::make_shared<corvane_common::logging::MemorySink>();
    corvane_common::logging::install(
        {corvane_common::logging::Filter::parse("info"), corvane_common::logging::Colour::always, sink});
    corvane_common::logging::info("corvane_service", "Hello {}", 42);
    corvane_common::logging::debug("corvane_service", "hidden");
    // The captured message is the formatted text without its head. An empty sink must stop the
    // test here, since the next check reads the first line.
    ASSERT_EQ(sink->messages(), std::vector<std::string>{"Hello 42"});
    EXPECT_NE(sink->lines()[0].find("\x1b["), std::string::npos);  // "always" colours even a non-terminal
}

// The two variables each program reads at start, with a log file as the
// sink: the filter replaces the program's default, the colour choice decides
// whether escapes reach the file.
TEST(LogFacade, EnvironmentChoosesFilterAndColourOfAFile) {
    namespace fs = std::filesystem;
    // The process id keeps test runs that overlap from sharing one file.
    const fs::path file = fs::temp_directory_path() / ("corvane-log-test-" + std::to_string(::getpid()) + ".log");
    const struct {
        const char* name;
        const char* filter;  // null: unset
        const char* colour;  // null: unset
        // Decides the line count expected in the file: one for the warning alone, two where the
        // filter lets the debug record through as well.
        bool debug_passes;
        bool coloured;
    } cases[] = {
        {"program default", nullptr, nullptr, false, false},
        {"filter from the variable", "warn,corvane_service::cmd=debug", nullptr, true, false},
        {"colour forced", nullptr, "always", false, true},
        {"colour refused", nullptr, "never", false, false},
        {"anything else: a file is no terminal", nullptr, "auto", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Null removes the variable, so neither the case before nor the caller's environment
        // reaches into this one.
        auto set = [](const char* name, const char* value) {
            if (value)
                ::setenv(name, value, 1);
            else
                ::unsetenv(name);
        };
        set(corvane_common::logging::kFilterVariable, c.filter);
        set(corvane_common::logging::kColourVariable, c.colour);
        // The variables are read during this call, so they must be set before it.
        auto config = corvane_common::logging::config_from_environment("info");
        // All cases use the same path, yet each expects to find just its own lines, so opening the
        // sink has to start the file afresh.
        config.sink = corvane_common::logging::file_sink(file.string(), true);
        ASSERT_NE(config.sink, nullptr);
        corvane_common::logging::install(std::move(config));
        corvane_common::logging::warn("corvane_service::cmd", "first");
        corvane_common::logging::debug("corvane_service::cmd", "second");
        // Read while the sink is still open: each entry is on disk as made.
        std::ifstream in(file);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::size_t lines = static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
        EXPECT_EQ(lines, c.debug_passes ? 2u : 1u) << content;
        EXPECT_EQ(content.find("\x1b[") != std::string::npos, c.coloured) << content;
        // This holds for the coloured case too, so no colour escape may stand between the target
        // and the end of the message.
        EXPECT_NE(content.find("corvane_service::cmd] first\n"), std::string::npos) << content;
    }
    ::unsetenv(corvane_common::logging::kFilterVariable);
    ::unsetenv(corvane_common::logging::kColourVariable);
    corvane_common::logging::install({});
    fs::remove(file);
}

// A console run whose standard error reader has gone (a closed pipe) must
// not be ended by its next log line.
TEST(LogFacade, ClosedStandardErrorPipeCostsTheLineNotTheProcess) {
    // The read end is closed before the fork, so neither process holds a reader and a write to the
    // pipe raises SIGPIPE or fails with EPIPE.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    // The child logs, which allocates: no other thread may hold a lock at the fork.
    pid_t pid = test_support::fork_alone();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(fds[1], STDERR_FILENO);
        ::signal(SIGPIPE, SIG_DFL);
        // With a null sink the records go to standard error, by now the broken pipe. SIGPIPE has
        // its default action again, which ends the process, so the logger itself has to prevent
        // that.
        corvane_common::logging::install(
            {corvane_common::logging::Filter::parse("info"), corvane_common::logging::Colour::never, nullptr});
        corvane_common::logging::info("corvane_service", "first");
        // The second record shows that logging can still be called after a write has failed.
        corvane_common::logging::info("corvane_service", "second");
        ::_exit(7);
    }
    ::close(fds[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    // The child passes 7 to _exit after both log calls, so this value proves that it got past
    // them.
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 7);
}

TEST(LogFacade, ARotatingFileMovesAsideBeforeALineWouldPassItsSize) {
    const auto dir = std::filesystem::temp_directory_path() / ("corvane-log-rotate-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "service.log").string();
    const auto read = [](const std::string& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto sink = corvane_common::logging::rotating_file_sink(path, true, 10);
    ASSERT_TRUE(sink);
    sink->write("aaaa\n");
    sink->write("bbbb\n");  // exactly at the limit: still the same file
    // The size is checked before the write. The file holds 10 bytes, its full limit, and five more
    // would make 15, so it is renamed to ".1" and this line starts a new one.
    sink->write("cccc\n");
    EXPECT_EQ(read(path + ".1"), "aaaa\nbbbb\n");
    EXPECT_EQ(read(path), "cccc\n");
    // These 29 bytes exceed the limit by themselves. The file with "cccc" moves aside and replaces
    // the older ".1", then the line is written whole into the empty file. The next write moves
    // that file aside in turn, so one older file is kept.
    sink->write("a line longer than the limit\n");
    sink->write("dddd\n");
    EXPECT_EQ(read(path + ".1"), "a line longer than the limit\n");
    EXPECT_EQ(read(path), "dddd\n");
    std::filesystem::remove_all(dir);
}

TEST(LogFacade, ALoggerInstalledFirstIsKept) {
    namespace logging = corvane_common::logging;
    auto first = std::make_shared<logging::MemorySink>();
    auto second = std::make_shared<logging::MemorySink>();
    logging::install({logging::Filter::parse("info"), logging::Colour::never, first});
    // A logger is already in place, so the call returns false and changes nothing: the record
    // below still reaches the first sink.
    EXPECT_FALSE(logging::install_unless_installed({logging::Filter::parse("info"), logging::Colour::never, second}));
    logging::info("corvane_lib", "kept");
    EXPECT_EQ(first->messages(), std::vector<std::string>{"kept"});
    EXPECT_TRUE(second->lines().empty());
    logging::install({});
}
