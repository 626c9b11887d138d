#include "commands/args.hpp"
#include "commands/commands.hpp"
#include "commands/gate.hpp"
#include "commands/json_answer.hpp"
#include "commands/ping.hpp"
#include "vpn/manager.hpp"

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include <mutex>
#include <optional>
#include <vector>

namespace corvane_lib::commands {

Task get_servers(const Context& context, const Invocation&) {
    std::expected<std::vector<corvane_core::vpn::Server>, corvane_core::CoreError> servers =
        std::vector<corvane_core::vpn::Server>{};
    {
        auto manager = co_await context.vpn().write();
        auto fetching = manager->get_servers();
        servers = co_await std::move(fetching);
    }
    if (!servers) co_return std::unexpected(servers.error().fmt());
    std::string answer = "[";
    for (const auto& server : *servers) {
        if (answer.size() > 1) answer += ',';
        answer += server.to_json();
    }
    answer += ']';
    co_return answer;
}

Task get_server_replacements(const Context& context, const Invocation&) {
    const corvane_core::ApiManager& api = context.api();
    auto document = co_await corvane_core::with_failover(api, [&](std::string base) {
        return corvane_core::vpn::VpnManager::fetch_server_replacements(api.client(), std::move(base));
    });
    if (!document) co_return std::unexpected(document.error().fmt());
    co_return compact_sorted(*document);
}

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
