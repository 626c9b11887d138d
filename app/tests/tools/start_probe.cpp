// The start-up of the application up to its single-instance check, and no
// window: the log set up, the hidden switch read, the instance claimed. A
// first instance prints "first", then one line per later launch handed to
// it, until its standard input ends. A later launch exits 0.

#include "common/log.hpp"
#include "lib/app_log.hpp"
#include "lib/start_args.hpp"
#include "shell/single_instance.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <mutex>

namespace {

constexpr std::string_view kIdentifier = "com.corvane.app";
std::mutex g_out;

void say(const std::string& line) {
    std::lock_guard lock(g_out);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    corvane_lib::start_logging();
    const bool hidden = corvane_lib::is_hidden_start(argc, argv);
    corvane_common::logging::info(corvane_lib::kLibLogTarget, "probe starting, hidden {}", hidden);
    auto instance =
        corvane_lib::shell::SingleInstance::acquire(kIdentifier, [](std::vector<std::string> args, std::string cwd) {
            corvane_common::logging::info(corvane_lib::kLibLogTarget, "a later launch was handed over");
            nlohmann::json line = {{"args", args}, {"cwd", cwd}};
            say(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        });
    if (!instance) {
        std::fprintf(stderr, "%s\n", instance.error().c_str());
        return 3;
    }
    if (!*instance) return 0;
    say("first");
    while (std::getchar() != EOF) {}
    return 0;
}
