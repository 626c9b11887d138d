// corvane-invoke: runs front-end invocations through the application's real
// dispatcher in one process, as the web view's bridge would.
//
//   corvane-invoke [--ca FILE] [--connect-to HOST:443:127.0.0.1:PORT]...
//                  [--ping-ports A,B] [--limit-s N] INVOCATIONS.json
//
// INVOCATIONS.json is an array of {"id", "cmd", "args", "after_ms"}: each is
// dispatched `after_ms` after the start (in that order; those whose delays
// overlap run at the same time), and each answer is printed on its own line
// as it comes: "ID ANSWER-JSON" or "ID ERR TEXT". A name the dispatcher does
// not know is answered "Command {} not found", as the shell does. The token
// store is in memory and starts empty.
//
// Exit codes: 0 every invocation answered; 1 usage or input error; 3 not
// every invocation answered within the limit.

#include "fakes/credential_store/memory_credential_store.hpp"
#include "lib/dispatcher.hpp"
#include "lib/runtime.hpp"

#include "api_manager/resolve_ipv4.hpp"
#include "commands/url_opener.hpp"
#include "platform/limits.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Planned {
    std::string id;
    std::string cmd;
    nlohmann::json args;
    int64_t after_ms = 0;
};

int usage() {
    fmt::print(stderr,
               "usage: corvane-invoke [--ca FILE] [--connect-to HOST:443:127.0.0.1:PORT]... [--ping-ports A,B] "
               "[--limit-s N] INVOCATIONS.json\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> ca;
    std::vector<std::string> connect_to;
    std::optional<std::array<uint16_t, 2>> ping_ports;
    int64_t limit_s = 300;
    std::string input;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--ca" || arg == "--connect-to" || arg == "--ping-ports" || arg == "--limit-s") && i + 1 < argc) {
            const std::string value = argv[++i];
            if (arg == "--ca") ca = value;
            if (arg == "--connect-to") connect_to.push_back(value);
            if (arg == "--limit-s") limit_s = std::stoll(value);
            if (arg == "--ping-ports") {
                const auto comma = value.find(',');
                if (comma == std::string::npos) return usage();
                ping_ports = std::array<uint16_t, 2>{static_cast<uint16_t>(std::stoul(value.substr(0, comma))),
                                                     static_cast<uint16_t>(std::stoul(value.substr(comma + 1)))};
            }
        } else if (input.empty() && !arg.starts_with("--")) {
            input = arg;
        } else {
            return usage();
        }
    }
    if (input.empty()) return usage();

    std::stringstream text;
    text << std::ifstream(input).rdbuf();
    const auto list = nlohmann::json::parse(text.str(), nullptr, false);
    if (!list.is_array()) {
        fmt::print(stderr, "corvane-invoke: {} is not a JSON array\n", input);
        return 1;
    }
    std::vector<Planned> plan;
    for (const auto& item : list) {
        if (!item.is_object() || !item.contains("cmd") || !item["cmd"].is_string()) {
            fmt::print(stderr, "corvane-invoke: every invocation needs a text \"cmd\"\n");
            return 1;
        }
        Planned p;
        p.id = item.contains("id") ? (item["id"].is_string() ? item["id"].get<std::string>() : item["id"].dump())
                                   : std::to_string(plan.size());
        p.cmd = item["cmd"].get<std::string>();
        p.args = item.value("args", nlohmann::json::object());
        p.after_ms = item.value("after_ms", int64_t{0});
        plan.push_back(std::move(p));
    }
    std::stable_sort(plan.begin(), plan.end(),
                     [](const Planned& a, const Planned& b) { return a.after_ms < b.after_ms; });

    (void)platform::limits::raise_open_file_limit();
    corvane_lib::Runtime runtime(4, 8);
    fake_credential_store::MemoryCredentialStore store;
    corvane_core::ApiManager::Options options;
    if (ca) options.transport = corvane_core::http::TestTransport{*ca, connect_to};
    options.cache_path = std::optional<std::filesystem::path>();
    const corvane_core::ApiManager api = corvane_core::ApiManager::create(std::move(options));
    const auto vpn = corvane_lib::make_vpn_manager_lock(api);

    auto context = std::make_shared<corvane_lib::commands::Context>();
    context->api = [&api]() -> const corvane_core::ApiManager& { return api; };
    context->vpn = [vpn]() -> corvane_lib::VpnManagerLock& { return *vpn; };
    context->store = &store;
    context->open_url = [](const std::string& url) {
        return corvane_lib::commands::open_with_handler(corvane_lib::commands::kUrlHandler, url);
    };
    context->resolve_ipv4 = [](const std::string& host) { return corvane_core::resolve_ipv4_blocking(host); };
    if (ping_ports) context->ping.ports = *ping_ports;
    context->blocking = runtime.blocking();
    context->service = corvane_lib::commands::pipe_sender(runtime.blocking());
    const corvane_lib::Dispatcher dispatcher(context, runtime.executor());

    std::mutex mutex;
    std::condition_variable answered;
    size_t answers = 0;
    auto print = [&](const std::string& id, const corvane_lib::Outcome& outcome) {
        std::lock_guard lock(mutex);
        if (outcome) {
            fmt::print("{} {}\n", id, *outcome);
        } else {
            fmt::print("{} ERR {}\n", id, outcome.error());
        }
        std::fflush(stdout);
        ++answers;
        answered.notify_all();
    };

    const auto start = std::chrono::steady_clock::now();
    for (const auto& p : plan) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(p.after_ms));
        corvane_lib::Invocation invocation{
            p.cmd, p.args, corvane_lib::Responder([&print, id = p.id](corvane_lib::Outcome o) { print(id, o); })};
        if (!dispatcher.dispatch(std::move(invocation)))
            print(p.id, std::unexpected(fmt::format("Command {} not found", p.cmd)));
    }
    std::unique_lock lock(mutex);
    const bool all = answered.wait_for(lock, std::chrono::seconds(limit_s), [&] { return answers == plan.size(); });
    if (!all) {
        fmt::print(stderr, "corvane-invoke: {} of {} invocations unanswered\n", plan.size() - answers, plan.size());
        std::fflush(nullptr);
        std::_Exit(3);  // tasks still hold the runtime
    }
    lock.unlock();
    runtime.join();
    return 0;
}
