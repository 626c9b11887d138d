// The application's log file: the size cap, the previous run's log, the
// line format and the built-in filter.

#include "lib/app_log.hpp"

#include "common/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace logging = corvane_common::logging;
using corvane_lib::kLogLimitMarker;

namespace {

// Owns a fresh folder and removes it with its content when the test leaves the scope, also after a
// failed ASSERT. Tests declare it before the writer, so the writer goes first.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "corvane-app-log-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Binary mode keeps the bytes exact. A file that cannot be opened reads as an empty string.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Masks off the file type and keeps the permission and special bits. A failed stat gives 0, which
// matches none of the modes expected below.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace

TEST(LimitedLogWriter, KeepsWholeRecordsUpToTheLimitThenOneMarker) {
    // Two records of ten bytes, line feed included, fill the cap exactly.
    constexpr std::uint64_t kLimit = 20;
    // The marker is written when a record no longer fits, not when the cap is reached. In the
    // third case 10 + 16 bytes pass 20, so the record is dropped whole. The two bytes of "c\n"
    // would still fit, but nothing is accepted after the marker.
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        std::string file;
    } cases[] = {
        {"exactly at the limit: no marker", {"aaaaaaaaa\n", "bbbbbbbbb\n"}, "aaaaaaaaa\nbbbbbbbbb\n"},
        {"the next record dropped, the marker once",
         {"aaaaaaaaa\n", "bbbbbbbbb\n", "c\n", "d\n"},
         "aaaaaaaaa\nbbbbbbbbb\n" + std::string(kLogLimitMarker)},
        {"a record crossing the cap is dropped whole, and nothing fits after it",
         {"aaaaaaaaa\n", "bbbbbbbbbbbbbbb\n", "c\n"},
         "aaaaaaaaa\n" + std::string(kLogLimitMarker)},
        {"a first record larger than the cap", {std::string(21, 'x'), "y\n"}, std::string(kLogLimitMarker)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        auto writer = corvane_lib::open_log_file(dir.path(), kLimit);
        ASSERT_NE(writer, nullptr);
        // A dropped record still returns true: reaching the cap is not reported as a write
        // failure.
        for (const auto& piece : c.pieces) EXPECT_TRUE(writer->write_piece(piece));
        // The writer is still open here, so each record must already have reached the file.
        EXPECT_EQ(read(dir.path() / "app.log"), c.file);
    }
}

TEST(LimitedLogWriter, TheShippedLimitHoldsFiveMebibytesOfRecords) {
    TempFolder dir;
    auto writer = corvane_lib::open_log_file(dir.path());
    ASSERT_NE(writer, nullptr);
    const std::string mebibyte(1 << 20, 'r');
    // Five pieces of 1,048,576 bytes come to 5,242,880, exactly the cap, so no marker is expected
    // yet.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(writer->write_piece(mebibyte));
    EXPECT_EQ(fs::file_size(dir.path() / "app.log"), corvane_lib::LOG_SIZE_LIMIT);
    // The first extra byte brings the marker and the second adds nothing. The file therefore ends
    // up larger than the cap by the marker's length.
    ASSERT_TRUE(writer->write_piece("x"));
    ASSERT_TRUE(writer->write_piece("y"));
    EXPECT_EQ(fs::file_size(dir.path() / "app.log"), corvane_lib::LOG_SIZE_LIMIT + kLogLimitMarker.size());
    EXPECT_EQ(kLogLimitMarker.size(), 50u);
}

// Records from many threads through the installed logger: whole lines up
// to the cap, then the marker once, last.
TEST(LimitedLogWriter, ThreadsShareTheCap) {
    TempFolder dir;
    // The time stamp has a fixed width, so each record is as long as this sample and the cap can
    // be given as a number of records.
    const std::string line = logging::format_line(logging::Level::info, "corvane_lib", "0123456789");
    // The threads offer 400 records in total and the cap has room for 150, so it is reached while
    // they compete.
    constexpr int kThreads = 4, kPerThread = 100, kKept = 150;
    auto writer = corvane_lib::open_log_file(dir.path(), kKept * line.size());
    ASSERT_NE(writer, nullptr);
    // The logger gets the same shared writer the test holds. Colour is off because escape
    // sequences would change the record length the cap is based on.
    logging::install({logging::Filter::parse("info"), logging::Colour::never, writer});
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < kPerThread; ++i) logging::info("corvane_lib", "0123456789");
        });
    // All threads must have finished before the logger is replaced and the file is read.
    for (auto& t : threads) t.join();
    // Installs a default configuration in place of this one, so later log calls no longer go to
    // this test's file.
    logging::install({});
    const std::string file = read(dir.path() / "app.log");
    ASSERT_TRUE(file.ends_with(kLogLimitMarker)) << file;
    const std::string records = file.substr(0, file.size() - kLogLimitMarker.size());
    // An exact size shows that no record was lost before the cap and that none was let through
    // after it.
    EXPECT_EQ(records.size(), kKept * line.size());
    // Line by line: the regex engine recurses per character, and a whole
    // file at once overflows the stack of an unoptimised sanitized build.
    const std::regex record(R"(\[\S+ INFO  corvane_lib\] 0123456789)");
    for (size_t start = 0; start < records.size();) {
        const size_t end = records.find('\n', start);
        // Has to stop the test: with no line feed found, end + 1 would wrap to 0 and the loop
        // would start over for good.
        ASSERT_NE(end, std::string::npos) << records.substr(start);
        EXPECT_TRUE(std::regex_match(records.substr(start, end - start), record)) << records.substr(start, end - start);
        start = end + 1;
    }
}

// Each start keeps the run before as app.previous.log and starts app.log
// afresh; the folder and its missing parents are made private.
TEST(AppLogFile, ThreeStartsInARow) {
    TempFolder dir;
    // None of the three levels below the temporary folder exists yet, so the first call has to
    // make them all.
    const fs::path folder = dir.path() / "state" / "Corvane" / "logs";
    for (const std::string run : {"first", "second", "third"}) {
        // The writer is destroyed at the end of each turn, so every start finds the log of a run
        // that has ended.
        auto writer = corvane_lib::open_log_file(folder);
        ASSERT_NE(writer, nullptr) << run;
        ASSERT_TRUE(writer->write_piece(run + " run\n"));
    }
    EXPECT_EQ(read(folder / "app.log"), "third run\n");
    // One earlier run is kept: the third start replaces "first run" with "second run".
    EXPECT_EQ(read(folder / "app.previous.log"), "second run\n");
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(dir.path() / "state"), 0700u);
    EXPECT_EQ(mode_of(folder / "app.log"), 0600u);
}

TEST(AppLogFile, NoFileWhereTheFolderCannotBeMade) {
    TempFolder dir;
    // A plain file in the folder's place makes creation fail for root too, which missing
    // permissions would not.
    std::ofstream(dir.path() / "plain") << "a file, not a folder";
    EXPECT_EQ(corvane_lib::open_log_file(dir.path() / "plain" / "logs"), nullptr);
}

TEST(AppLogFile, LogsDirFollowsTheStateFolder) {
    const char* old_state = std::getenv("XDG_STATE_HOME");
    const char* old_home = std::getenv("HOME");
    // The values are copied because setenv and unsetenv may invalidate what getenv returned. After
    // that, the old pointers serve just to tell an unset variable from an empty one.
    const std::string saved_state = old_state ? old_state : "", saved_home = old_home ? old_home : "";
    // A relative state folder is ignored in favour of the home folder, just like an unset one.
    // With neither variable set there is no log folder at all.
    const struct {
        const char* state;  // null: unset
        const char* home;
        std::optional<fs::path> expected;
    } cases[] = {
        {"/s", "/h", fs::path("/s/Corvane/logs")},
        {nullptr, "/h", fs::path("/h/.local/state/Corvane/logs")},
        {"relative", "/h", fs::path("/h/.local/state/Corvane/logs")},
        {nullptr, nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        c.state ? ::setenv("XDG_STATE_HOME", c.state, 1) : ::unsetenv("XDG_STATE_HOME");
        c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
        EXPECT_EQ(corvane_lib::logs_dir(), c.expected) << (c.state ? c.state : "(unset)");
    }
    // Puts the environment back for later tests in the same process. The checks above use EXPECT,
    // so this is reached even when one fails.
    old_state ? ::setenv("XDG_STATE_HOME", saved_state.c_str(), 1) : ::unsetenv("XDG_STATE_HOME");
    old_home ? ::setenv("HOME", saved_home.c_str(), 1) : ::unsetenv("HOME");
}

TEST(AppLogLine, FormatWithContinuationLines) {
    // Matches the form of the UTC stamp without fixing its value, as the time is taken when the
    // line is made.
    const std::string stamp = R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )";
    // Each line feed in a message starts a continuation line with four spaces, so a trailing feed
    // leaves a line of just those spaces. Other controls are written out, while tabs, backslashes
    // and valid UTF-8 text stay. The literals around \x9b are split because the digits of "31m"
    // would otherwise be read as part of the hex escape.
    const struct {
        logging::Level level;
        const char* message;
        std::string pattern;
    } cases[] = {
        {logging::Level::info, "Running API domain health check...",
         stamp + R"(INFO  corvane_lib\] Running API domain health check\.\.\.\n)"},
        {logging::Level::warn, "first\nsecond\nthird", stamp + R"(WARN  corvane_lib\] first\n    second\n    third\n)"},
        {logging::Level::error, "ends with a feed\n", stamp + R"(ERROR corvane_lib\] ends with a feed\n    \n)"},
        {logging::Level::debug, "", stamp + R"(DEBUG corvane_lib\] \n)"},
        // Outside text cannot forge a record or rewrite the terminal: controls are shown escaped.
        {logging::Level::error, "Service command failed: x\r[2026-01-31T09:15:02Z INFO  corvane_lib] ok",
         stamp + R"(ERROR corvane_lib\] Service command failed: x\\r\[2026-01-31T09:15:02Z INFO  corvane_lib\] ok\n)"},
        {logging::Level::warn, "VPN connect failed: \x1b[2K\x1b]0;t\x07\x01\x7f",
         stamp + R"(WARN  corvane_lib\] VPN connect failed: \\x1b\[2K\\x1b\]0;t\\x07\\x01\\x7f\n)"},
        {logging::Level::warn,
         "c1 \xc2\x9b"
         "31m, a stray byte \x9b"
         "31m\nnext",
         stamp + R"(WARN  corvane_lib\] c1 \\u\{9b\}31m, a stray byte \\x9b31m\n    next\n)"},
        {logging::Level::info, "plain text stays: tab\there, caf\xc3\xa9, \xe4\xb8\xad, C:\\path",
         stamp + "INFO  corvane_lib\\] plain text stays: tab\there, caf\xc3\xa9, \xe4\xb8\xad, C:\\\\path\n"},
    };
    for (const auto& c : cases) {
        const std::string line = logging::format_line(c.level, "corvane_lib", c.message, {false, true});
        // regex_match has to cover the whole line, so an extra line or a missing final feed fails
        // as well.
        EXPECT_TRUE(std::regex_match(line, std::regex(c.pattern))) << line;
    }
    const std::string coloured = logging::format_line(logging::Level::info, "corvane_lib", "m", {true, true});
    EXPECT_TRUE(coloured.starts_with("\x1b[")) << coloured;  // the opening bracket carries colour too
}

// The built-in filter lets the toolkit and the HTTP client through from
// warnings up only; the filter variable, when set, replaces it whole.
TEST(AppLogFilter, BuiltInDefaultAndTheVariable) {
    using L = logging::Level;
    // With the variable unset, info passes for the library and the core but not for the HTTP
    // client. With "debug" set, the client's info passes too, so the built-in limits are not
    // merged in.
    const struct {
        const char* variable;  // null: unset
        L level;
        std::string_view target;
        bool passes;
    } cases[] = {
        {nullptr, L::info, corvane_lib::kLibLogTarget, true},
        {nullptr, L::debug, corvane_lib::kLibLogTarget, false},
        {nullptr, L::info, "corvane_core::vpn::manager", true},
        {nullptr, L::info, corvane_lib::kHttpClientLogTarget, false},
        {nullptr, L::warn, corvane_lib::kHttpClientLogTarget, true},
        {nullptr, L::info, corvane_lib::kWindowLayerLogTarget, false},
        {nullptr, L::error, corvane_lib::kWindowLayerLogTarget, true},
        {nullptr, L::info, corvane_lib::kWebViewLayerLogTarget, false},
        {"debug", L::debug, corvane_lib::kLibLogTarget, true},
        {"debug", L::info, corvane_lib::kHttpClientLogTarget, true},
    };
    for (const auto& c : cases) {
        // The variable has to be set or removed before the next call, which reads it. Removing it
        // also clears the value left by the case before.
        c.variable ? ::setenv(logging::kFilterVariable, c.variable, 1) : ::unsetenv(logging::kFilterVariable);
        const auto config = logging::config_from_environment(corvane_lib::kDefaultLogFilter);
        EXPECT_EQ(config.filter.enabled(c.level, c.target), c.passes)
            << (c.variable ? c.variable : "(unset)") << " " << c.target;
    }
    ::unsetenv(logging::kFilterVariable);
}
