// A message the page posts to the bridge. Without the run's key nothing
// runs and nothing answers; with it, exactly one answer in the
// {"ok":true,"value":...} or {"ok":false,"error":"..."} form, the shell's
// operations run only for their own granted names, and a program command
// reaches the dispatcher under the name and with the arguments posted.

#include "shell/bridge.hpp"
#include "shell/permissions.hpp"
#include "support/checks.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace shell = corvane_lib::shell;
using nlohmann::json;

namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto message = fuzz::as_text(data, size);
    std::vector<std::string> ops;
    std::vector<corvane_lib::Invocation> dispatched;
    shell::Bridge bridge(kKey,
                         shell::WindowOps{
                             [&] { ops.push_back("minimize"); },
                             [&] { ops.push_back("close"); },
                             [&] { ops.push_back("start_dragging"); },
                             [&] { ops.push_back("show"); },
                             [&] { ops.push_back("set_focus"); },
                             [&] { return (size & 1) != 0; },
                             [&] { return (size & 2) != 0; },
                         },
                         [&](corvane_lib::Invocation invocation) {
                             // Names of odd length are commands the program does not have.
                             if (invocation.name.size() % 2 == 1) return false;
                             // A command that answers twice is answered once.
                             invocation.respond(corvane_lib::Outcome("null"));
                             invocation.respond(std::unexpected(std::string("second answer")));
                             dispatched.push_back(std::move(invocation));
                             return true;
                         });
    std::vector<std::string> answers;
    const bool accepted = bridge.handle(message, [&](std::string answer) { answers.push_back(std::move(answer)); });

    const json call = json::parse(message, nullptr, false);
    const bool keyed = call.is_object() && call.contains("key") && call["key"].is_string() &&
                       call["key"].get_ref<const std::string&>() == kKey;
    fuzz::require(accepted == keyed, "a call was accepted or dropped against its key");
    if (!accepted) {
        fuzz::require(answers.empty() && ops.empty() && dispatched.empty(), "a dropped call did something");
        return 0;
    }
    fuzz::require(answers.size() == 1, "an accepted call is not answered exactly once");
    fuzz::require_utf8(answers[0], "answer is not valid UTF-8");
    const json answer = json::parse(answers[0], nullptr, false);
    fuzz::require(answer.is_object() && answer.size() == 2 && answer.contains("ok") && answer["ok"].is_boolean(),
                  "answer is not of the {ok, value | error} form", answers[0]);
    if (answer["ok"].get<bool>()) {
        fuzz::require(answer.contains("value"), "a success carries no value", answers[0]);
    } else {
        fuzz::require(answer.contains("error") && answer["error"].is_string(), "a failure carries no error text",
                      answers[0]);
    }

    const bool named = call.contains("cmd") && call["cmd"].is_string();
    const std::string name = named ? call["cmd"].get<std::string>() : std::string();
    fuzz::require(ops.size() <= 1, "one call ran more than one window operation");
    if (!ops.empty()) {
        fuzz::require(named && shell::is_builtin(name) && shell::is_granted(name) && name == "shell.window." + ops[0],
                      "a window operation ran for another name", name);
    }
    fuzz::require(dispatched.size() <= 1, "one call reached the dispatcher more than once");
    if (!dispatched.empty()) {
        fuzz::require(named && !shell::is_builtin(name) && dispatched[0].name == name,
                      "the dispatcher got another name than the one posted", name);
        if (const json* args = std::get_if<json>(&dispatched[0].payload)) {
            fuzz::require(!call.contains("bytes"), "posted bytes reached the dispatcher as JSON");
            fuzz::require(*args == (call.contains("args") ? call["args"] : json::object()),
                          "the dispatcher got other arguments than the ones posted");
        } else {
            const auto& bytes = std::get<corvane_lib::Bytes>(dispatched[0].payload);
            fuzz::require(call.contains("bytes") && call["bytes"].size() == bytes.size(),
                          "the dispatcher got other bytes than the ones posted");
        }
    }
    return 0;
}
