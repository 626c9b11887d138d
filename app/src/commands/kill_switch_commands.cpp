#include "api_manager/domain_lists.hpp"
#include "commands/blocking.hpp"
#include "commands/commands.hpp"
#include "common/log.hpp"
#include "vpn/manager.hpp"

#include <algorithm>

namespace corvane_lib::commands {

Task get_api_bypass_ips(const Context& context, const Invocation&) {
    // Held across every resolution: commands that need the manager wait.
    auto manager = co_await context.vpn().write();
    const auto hosts = corvane_core::api_hosts_from_urls(co_await manager->api.all_domain_urls());
    std::vector<std::string> addresses;
    for (const auto& host : hosts) {
        auto job = [&resolve = context.resolve_ipv4, host] { return resolve(host); };
        auto resolving = run_blocking(context.blocking, std::move(job));
        auto resolved = co_await std::move(resolving);
        if (!resolved) continue;
        for (auto& address : *resolved) {
            if (std::find(addresses.begin(), addresses.end(), address) != addresses.end()) continue;
            corvane_common::logging::info(corvane_core::vpn::kManagerLogTarget, "Resolved {} -> {}", host, address);
            addresses.push_back(std::move(address));
        }
    }
    co_return nlohmann::json(addresses).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace corvane_lib::commands
