#include "commands/args.hpp"
#include "commands/commands.hpp"
#include "commands/gate.hpp"
#include "commands/ping.hpp"

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include <mutex>
#include <optional>
#include <vector>

namespace corvane_lib::commands {

Task ping_servers(const Context& context, const Invocation& invocation) {
    auto ips = take_text_list(invocation, "ips");
    if (!ips) co_return std::unexpected(std::move(ips.error()));

    struct Results {
        std::mutex mutex;
        std::vector<std::optional<PingResult>> slots;
    };
    auto results = std::make_shared<Results>();
    results->slots.resize(ips->size());
    auto executor = co_await asio::this_coro::executor;
    auto gate = Gate::create(executor, ips->size());
    // Every probe starts at once; the answer keeps the list's order.
    for (size_t i = 0; i < ips->size(); ++i) {
        asio::co_spawn(executor, ping_server((*ips)[i], context.ping, context.blocking),
                       [results, gate, i](std::exception_ptr failure, PingResult result) {
                           if (!failure) {
                               std::lock_guard lock(results->mutex);
                               results->slots[i] = std::move(result);
                           }
                           gate->arrive();
                       });
    }
    (void)co_await gate->wait_until(std::chrono::steady_clock::time_point::max());

    std::string answer = "[";
    std::lock_guard lock(results->mutex);
    for (const auto& slot : results->slots) {
        if (!slot) continue;
        if (answer.size() > 1) answer += ',';
        answer += to_json(*slot);
    }
    answer += ']';
    co_return answer;
}

}  // namespace corvane_lib::commands
