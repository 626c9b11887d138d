// One instance per user, with real processes: a later launch hands its
// arguments and folder to the first and exits 0; a socket left by a killed
// instance is replaced.

#include "shell/single_instance.hpp"

#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

namespace fs = std::filesystem;
namespace process = platform::process;

namespace {

const fs::path kProbe = fs::path(CORVANE_BUILD_DIR) / "bin/test-tools/corvane-start-probe";
constexpr auto kWaitLimit = std::chrono::seconds(60);

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A temporary home with its own runtime and state folders, set for the
// probes this test starts.
class SingleInstanceTest : public ::testing::Test {
protected:
    fs::path home = [] {
        char name[] = "/tmp/cvsiXXXXXX";  // short: a socket path has a limit
        return fs::path(::mkdtemp(name));
    }();
    fs::path runtime = home / "run";
    fs::path logs = home / "state" / "Corvane" / "logs";
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;

    void SetUp() override {
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        keep("XDG_RUNTIME_DIR", runtime.string());
        keep("XDG_STATE_HOME", (home / "state").string());
        keep("CORVANE_LOG", std::nullopt);
    }
    void TearDown() override {
        for (auto& [name, old] : saved) old ? ::setenv(name.c_str(), old->c_str(), 1) : ::unsetenv(name.c_str());
        fs::remove_all(home);
    }
    void keep(const std::string& name, std::optional<std::string> value) {
        const char* old = std::getenv(name.c_str());
        saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }

    struct Running {
        process::Child child;
        process::UniqueFd in;
        process::UniqueFd out;
        std::string pending;

        // The next line it prints; none when it ends or stays silent too long.
        std::optional<std::string> line() {
            const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
            for (;;) {
                if (auto feed = pending.find('\n'); feed != std::string::npos) {
                    std::string out_line = pending.substr(0, feed);
                    pending.erase(0, feed + 1);
                    return out_line;
                }
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                pollfd p{out.get(), POLLIN, 0};
                if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
                char buffer[4096];
                auto n = process::read_some(out, buffer);
                if (!n || *n == 0) return std::nullopt;
                pending.append(buffer, *n);
            }
        }
        uint32_t finish() {
            in.reset();
            return exit_code(child);
        }
    };

    static uint32_t exit_code(process::Child& child) {
        auto ended = child.process().wait_exit_for(kWaitLimit);
        if (!ended || !*ended) {
            (void)child.terminate();
            ADD_FAILURE() << "the probe did not end";
        }
        return child.wait().value_or(99);
    }

    process::Child spawn(std::vector<std::string> args, std::optional<fs::path> cwd, bool piped) {
        process::SpawnOptions options;
        options.program = kProbe;
        options.args = std::move(args);
        options.working_dir = std::move(cwd);
        if (piped) {
            options.stdin_stream = process::Stdio::pipe();
            options.stdout_stream = process::Stdio::pipe();
        }
        auto child = process::spawn(options);
        if (!child) {
            ADD_FAILURE() << child.error().text;
            std::abort();
        }
        return std::move(*child);
    }

    Running start_first() {
        auto child = spawn({}, std::nullopt, true);
        Running running{std::move(child), {}, {}, {}};
        running.in = running.child.take_stdin();
        running.out = running.child.take_stdout();
        EXPECT_EQ(running.line(), "first");
        return running;
    }

    // A later launch: it ends with 0, and the first hears of it.
    void launch_again(Running& first, const std::vector<std::string>& args, const fs::path& cwd) {
        auto second = spawn(args, cwd, false);
        EXPECT_EQ(exit_code(second), 0u);
        auto heard = first.line();
        ASSERT_TRUE(heard);
        const auto json = nlohmann::json::parse(*heard);
        EXPECT_EQ(json["args"], nlohmann::json(args));
        EXPECT_EQ(json["cwd"], cwd.string());
    }
};

TEST_F(SingleInstanceTest, ASecondLaunchHandsOverAndExitsZero) {
    auto first = start_first();
    const fs::path elsewhere = home / "a folder with blanks";
    fs::create_directories(elsewhere);
    launch_again(first, {"--hidden", "two words", "\xc3\xbc", ""}, elsewhere);

    // The later launch set its log up before its check: the running
    // instance's records went on in what became app.previous.log.
    const std::string previous = read(logs / "app.previous.log");
    const std::string current = read(logs / "app.log");
    EXPECT_NE(current.find("probe starting, hidden true"), std::string::npos) << current;
    EXPECT_EQ(current.find("handed over"), std::string::npos) << current;
    EXPECT_NE(previous.find("probe starting, hidden false"), std::string::npos) << previous;
    EXPECT_NE(previous.find("a later launch was handed over"), std::string::npos) << previous;

    launch_again(first, {}, home);
    EXPECT_EQ(first.finish(), 0u);
}

TEST_F(SingleInstanceTest, ASocketLeftByAKilledInstanceIsReplaced) {
    {
        auto killed = start_first();
        ASSERT_TRUE(killed.child.terminate());
        (void)killed.child.wait();
    }
    ASSERT_TRUE(fs::is_socket(runtime / "com.corvane.app.sock"));
    auto first = start_first();
    launch_again(first, {"again"}, home);
    EXPECT_EQ(first.finish(), 0u);
    EXPECT_FALSE(fs::exists(runtime / "com.corvane.app.sock"));  // removed by the instance that made it
}

// Without a session runtime folder the lock and the socket live in the
// user's private state folder: whatever another user put first where a
// shared folder would have been (/tmp/corvane-UID) changes nothing.
TEST_F(SingleInstanceTest, WithoutASessionFolderASquattedTmpFolderDoesNotMatter) {
    keep("XDG_RUNTIME_DIR", std::nullopt);
    const fs::path squatted = "/tmp/corvane-" + std::to_string(::geteuid());
    const fs::path fallback = home / "state" / "Corvane" / "run";
    const struct {
        const char* name;
        std::function<void()> squat;
        bool root_only;
    } squats[] = {
        {"a file", [&] { std::ofstream(squatted) << "taken"; }, false},
        {"a link to an open folder", [&] { fs::create_directory_symlink(home, squatted); }, false},
        {"another user's open folder",
         [&] {
             fs::create_directory(squatted);
             fs::permissions(squatted, fs::perms::all);
             (void)!::chown(squatted.c_str(), 65534, 65534);
         },
         true},
    };
    // A real one on this machine is left alone; the folder used is checked all the same.
    std::error_code ec;
    const bool free = !fs::exists(fs::symlink_status(squatted, ec));
    for (const auto& c : squats) {
        SCOPED_TRACE(c.name);
        if (c.root_only && ::geteuid() != 0) continue;
        struct Unsquat {
            const fs::path& path;
            bool made;
            ~Unsquat() {
                std::error_code ignored;
                if (made) fs::remove_all(path, ignored);  // a link goes, not what it points to
            }
        } unsquat{squatted, free};
        if (free) c.squat();
        auto first = start_first();
        EXPECT_TRUE(fs::is_socket(fallback / "com.corvane.app.sock"));
        struct stat st {};
        ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        launch_again(first, {"again"}, home);
        EXPECT_EQ(first.finish(), 0u);
    }
}

TEST(HandOver, MalformedBytesAreRefused) {
    using corvane_lib::shell::decode_hand_over;
    using corvane_lib::shell::encode_hand_over;
    const std::string good = encode_hand_over({"a", ""}, "/w");
    auto back = decode_hand_over(good);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->args, (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(back->cwd, "/w");
    const std::string bad[] = {
        "",
        good.substr(0, good.size() - 1),                             // cut short
        good + "x",                                                  // trailing bytes
        std::string("\xff\xff\xff\xff", 4),                          // a count no message can hold
        std::string("\x01\x00\x00\x00\x09\x00\x00\x00", 8) + "abc",  // an argument longer than what follows
    };
    for (const auto& bytes : bad) EXPECT_FALSE(decode_hand_over(bytes)) << bytes.size();
}

}  // namespace
