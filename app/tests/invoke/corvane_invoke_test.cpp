// The invocation runner: a list of invocations in one process, answered by
// id, against the fake back end.

#include "platform/process.hpp"
#include "support/app_fixture.hpp"

#include <filesystem>
#include <fstream>
#include <map>

using namespace app_test;
namespace fs = std::filesystem;

namespace {

// The tests start the built tool as a child process, so its argument handling, output and exit
// code are covered too.
const fs::path kTool = fs::path(CORVANE_BUILD_DIR) / "bin/test-tools/corvane-invoke";

class Invoke : public ::testing::Test {
protected:
    fake_backend::FakeBackend backend{{H0, H1}};
    fs::path dir = [] {
        std::string pattern = (fs::temp_directory_path() / "corvane-invoke-XXXXXX").string();
        return fs::path(::mkdtemp(pattern.data()));
    }();
    ~Invoke() override { fs::remove_all(dir); }

    // The answers by id, and the exit code.
    std::pair<std::map<std::string, std::string>, uint32_t> run(const nlohmann::json& invocations) {
        const fs::path list = dir / "invocations.json";
        std::ofstream(list) << invocations.dump();
        platform::process::SpawnOptions options;
        options.program = kTool;
        // The fake back end's own authority file is passed so that the tool can accept its
        // certificate.
        options.args = {"--ca", backend.ca_file(), "--limit-s", "60"};
        // The flag is repeated before each entry, which sends connections for the expected hosts
        // to the fake back end.
        for (const auto& entry : backend.connect_to()) {
            options.args.push_back("--connect-to");
            options.args.push_back(entry);
        }
        options.args.push_back(list.string());
        options.stdout_stream = platform::process::Stdio::pipe();
        auto child = platform::process::spawn(options);
        // ASSERT_TRUE needs a function returning void, so the failure is recorded here and the
        // next line returns by hand.
        EXPECT_TRUE(child);
        if (!child) return {};
        auto out = child->take_stdout();
        std::string text;
        char buffer[4096];
        // The output is drained before the wait, as a child blocked on a full pipe would never
        // exit.
        for (;;) {
            auto n = platform::process::read_some(out, buffer);
            if (!n || *n == 0) break;
            text.append(buffer, *n);
        }
        const auto code = child->wait();
        std::map<std::string, std::string> answers;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            // Splits at the first space, so "unknown ERR Command Login not found" gives the id
            // "unknown" and keeps the later spaces in the answer. A line without a space becomes
            // both id and answer, since npos + 1 wraps to 0.
            const auto space = line.find(' ');
            answers[line.substr(0, space)] = line.substr(space + 1);
        }
        // 99 stands for a failed wait, so it cannot be mistaken for success.
        return {answers, code.value_or(99)};
    }
};

TEST_F(Invoke, AnswersEveryInvocationById) {
    backend.on(H0, "POST", "/v2/mobile/auth/login",
               Reply{200, json_type(), R"({"access_token":"a-1","refresh_token":"r-1"})"});
    // The answers are looked up by id, so their order in the output does not matter. The third
    // entry differs from a real command by its capital letter alone.
    const auto [answers, code] = run(nlohmann::json::parse(R"([
        {"id": "login", "cmd": "login", "args": {"email": "u@corvane.example", "password": "pw"}},
        {"id": "config", "cmd": "get_app_config", "args": {}, "after_ms": 10},
        {"id": "unknown", "cmd": "Login", "args": {}},
        {"id": "bad", "cmd": "login", "args": {"email": "u@corvane.example"}}
    ])"));
    // Two of the four invocations are answered with an error, yet the run as a whole succeeds.
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(answers.at("login"),
              R"({"access_token":"<token>","refresh_token":"<token>","error":null,"requires_2fa":null,)"
              R"("attempts_remaining":null,"backup_attempts_remaining":null})");
    EXPECT_EQ(answers.at("config"), R"({"version":"1.0.4","api_base":"https://)" + H0 + R"("})");
    EXPECT_EQ(answers.at("unknown"), "ERR Command Login not found");
    EXPECT_EQ(answers.at("bad"),
              "ERR invalid args `password` for command `login`: command login missing required key password");
}

}  // namespace
