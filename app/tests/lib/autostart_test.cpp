// Start at logon through the two inline commands: the autostart entry in a
// temporary configuration folder, its Exec line read back by a parser of
// the desktop entry rules.

#include "lib/autostart.hpp"

#include "platform/process.hpp"
#include "support/app_fixture.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

using namespace app_test;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, so exec_of finds no Exec line and the
// comparison fails on an empty list instead of throwing.
std::string read_entry(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The value of a string key with its escapes resolved.
std::string unescape_value(std::string_view value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        // A backslash in the last position has no partner to form an escape with, so it is copied
        // as it stands; the check also keeps ++i below from reading past the end.
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (value[++i]) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            // An unknown pair keeps both characters. A \" or \$ therefore reaches exec_arguments
            // with its backslash, where the quoting rules resolve it.
            default: out += '\\', out += value[i];
        }
    }
    return out;
}

// The arguments of an Exec value: blanks separate, double quotes group,
// and inside them a backslash escapes " ` $ and itself; %% is a percent sign.
std::vector<std::string> exec_arguments(std::string_view exec) {
    std::vector<std::string> args;
    std::string current;
    // in_word is kept apart from current because an argument may be empty: "" sets in_word without
    // adding a character and still counts as one argument.
    bool in_word = false, quoted = false;
    for (size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (quoted) {
            // Before any other character the backslash is plain text and stays. The pair \$ in
            // "/tmp/\$HOME" gives $, so the argument becomes /tmp/$HOME.
            if (c == '\\' && i + 1 < exec.size() && std::string_view("\"`$\\").find(exec[i + 1]) != std::string::npos) {
                current += exec[++i];
            } else if (c == '"') {
                // Closing the quotes does not end the argument, as in_word stays true: "a b"c is
                // the single argument a bc.
                quoted = false;
            } else if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
                current += exec[++i];
            } else {
                current += c;
            }
            continue;
        }
        if (c == ' ') {
            // The move leaves current in an unspecified state, so the clear() after it is needed
            // before the next word is collected. Several blanks in a row add nothing, since
            // in_word is already false.
            if (in_word) args.push_back(std::move(current));
            current.clear();
            in_word = false;
        } else if (c == '"') {
            quoted = in_word = true;
        } else if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
            current += exec[++i];
            in_word = true;
        } else {
            current += c;
            in_word = true;
        }
    }
    // The last argument has no blank after it to push it out of the loop.
    if (in_word) args.push_back(std::move(current));
    return args;
}

// Works in the order a desktop reads the line: first the string escapes of the value, then the
// quoting of Exec. Swapping the two would break paths with a backslash, which are escaped at both
// levels.
std::vector<std::string> exec_of(const std::string& entry) {
    // The leading newline ties the match to the start of a line, so TryExec= is not taken for it.
    // The match is six characters long, hence at + 6 below, and the search for the end starts at
    // at + 1 to pass over that same newline.
    const auto at = entry.find("\nExec=");
    if (at == std::string::npos) return {};
    const auto end = entry.find('\n', at + 1);
    return exec_arguments(unescape_value(entry.substr(at + 6, end - at - 6)));
}

class Autostart : public AppTest {
protected:
    fs::path config = service_root.caches().parent_path() / "config";
    fs::path entry = config / "autostart" / "Corvane.desktop";
    // Member initialisers run before SetUp, so this holds the value from before the test's own
    // folder is put in. An empty optional means the variable was not set, which TearDown restores
    // with unsetenv rather than with an empty value.
    std::optional<std::string> saved = [] {
        const char* v = std::getenv("XDG_CONFIG_HOME");
        return v ? std::optional<std::string>(v) : std::nullopt;
    }();
    void SetUp() override { ::setenv("XDG_CONFIG_HOME", config.c_str(), 1); }
    void TearDown() override {
        saved ? ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
        AppTest::TearDown();
    }
    // Folds both outcomes into one string, so a test can compare success ("null") and the error
    // text in the same way.
    std::string set(bool enabled) {
        auto outcome = invoke("set_autostart", nlohmann::json{{"enabled", enabled}});
        return outcome ? *outcome : "error: " + outcome.error();
    }
    std::vector<std::string> folder_entries() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(entry.parent_path())) names.push_back(e.path().filename());
        return names;
    }
};

TEST_F(Autostart, OnThenOffAndOffTwice) {
    EXPECT_EQ(ok("get_autostart"), "false");
    EXPECT_EQ(set(true), "null");
    EXPECT_EQ(ok("get_autostart"), "true");
    const auto program = platform::process::current_executable();
    ASSERT_TRUE(program);
    EXPECT_EQ(exec_of(read_entry(entry)), (std::vector<std::string>{program->string(), "--hidden"}));
    // The mask drops the set-id and sticky bits; what remains must be 0700, so the configuration
    // folder made on the way is open to its owner alone.
    EXPECT_EQ(fs::status(config).permissions() & fs::perms::all, fs::perms::owner_all);

    EXPECT_EQ(set(false), "null");
    EXPECT_EQ(ok("get_autostart"), "false");
    EXPECT_FALSE(fs::exists(entry));
    // Turning off when there is no entry counts as success, not as a missing file.
    EXPECT_EQ(set(false), "null");
}

TEST_F(Autostart, AHandMadeEntryReadsOnAndIsReplacedAndOnTwiceLeavesOneFile) {
    fs::create_directories(entry.parent_path());
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the command looks. It also shows that the state does not depend on the content: a file that
    // is no entry still reads as on.
    std::ofstream(entry) << "\x01 not a desktop entry at all";
    EXPECT_EQ(ok("get_autostart"), "true");
    EXPECT_EQ(set(true), "null");
    const std::string first = read_entry(entry);
    EXPECT_TRUE(first.starts_with("[Desktop Entry]\n")) << first;
    EXPECT_EQ(set(true), "null");
    EXPECT_EQ(read_entry(entry), first);
    // The listing would also show a temporary or backup file left beside the entry by either
    // write.
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"Corvane.desktop"});
}

// The system's own text for the failing step, nothing before it.
TEST_F(Autostart, AFailureIsTheSystemsTextAndTurningOffWhereNothingCanBeSucceeds) {
    fs::create_directories(config);
    std::ofstream(config / "autostart") << "a file where the folder belongs";
    EXPECT_EQ(set(true), "error: Not a directory (os error 20)");
    EXPECT_EQ(ok("get_autostart"), "false");
    EXPECT_EQ(set(false), "null");
}

// Each path holds characters special to one of the two levels: blanks, quotes, $ and backquotes,
// percent signs, a backslash, and a newline with a tab. exec_of has to give back the exact path as
// one argument, followed by the switch.
TEST(AutostartEntry, ProgramPathsRoundTripThroughTheExecRules) {
    const std::string paths[] = {
        "/opt/Corvane/corvane",
        "/home/a user/My Apps/corvane",
        "/tmp/say \"hi\"/corvane",
        "/tmp/$HOME/`id`/corvane",
        "/tmp/100%/%f %u/corvane",
        "/tmp/back\\slash/corvane",
        "/tmp/line\nbreak\tand tab/corvane",
    };
    for (const auto& path : paths) {
        const std::string entry = corvane_lib::autostart_entry(path);
        EXPECT_EQ(exec_of(entry), (std::vector<std::string>{path, "--hidden"})) << entry;
        // One line per key, whatever the path holds.
        EXPECT_EQ(std::count(entry.begin(), entry.end(), '\n'), 4) << entry;
    }
}

}  // namespace
