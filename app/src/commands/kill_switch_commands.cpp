#include "api_manager/domain_lists.hpp"
#include "commands/args.hpp"
#include "commands/commands.hpp"
#include "common/async/run_blocking.hpp"
#include "common/log.hpp"
#include "vpn/manager.hpp"

#include <algorithm>

namespace corvane_lib::commands {
namespace {

namespace ipc = corvane_common::ipc;

// A refusal without a text of its own gets `fallback`.
Task ask_service(const Context& context, ipc::ServiceCommand command, std::string_view fallback) {
    auto sending = context.service(std::move(command));
    auto answer = co_await std::move(sending);
    if (!answer) co_return std::unexpected(answer.error().fmt());
    if (answer->success) co_return "null";
    const corvane_core::CoreError refused =
        corvane_core::CoreError::Service{answer->error.value_or(std::string(fallback))};
    co_return std::unexpected(refused.fmt());
}

}  // namespace

Task enable_kill_switch(const Context& context, const Invocation& invocation) {
    auto server_ip = take_text(invocation, "serverIp");
    if (!server_ip) co_return std::unexpected(std::move(server_ip.error()));
    auto server_port = take_port(invocation, "serverPort");
    if (!server_port) co_return std::unexpected(std::move(server_port.error()));
    auto tunnel_interface = take_text(invocation, "tunnelInterface");
    if (!tunnel_interface) co_return std::unexpected(std::move(tunnel_interface.error()));
    auto bypass_ips = take_optional_text_list(invocation, "bypassIps");
    if (!bypass_ips) co_return std::unexpected(std::move(bypass_ips.error()));
    auto allow_split_tunnel = take_optional_bool(invocation, "allowSplitTunnel");
    if (!allow_split_tunnel) co_return std::unexpected(std::move(allow_split_tunnel.error()));

    ipc::command::EnableKillSwitch command;
    command.server_ip = std::move(*server_ip);
    command.server_port = *server_port;
    command.tunnel_interface = std::move(*tunnel_interface);
    command.bypass_ips = std::move(*bypass_ips).value_or(std::vector<std::string>{});
    command.allow_split_tunnel = allow_split_tunnel->value_or(false);
    auto asking = ask_service(context, std::move(command), "Kill switch enable failed");
    co_return co_await std::move(asking);
}

Task disable_kill_switch(const Context& context, const Invocation&) {
    auto asking = ask_service(context, ipc::command::DisableKillSwitch{}, "Kill switch disable failed");
    co_return co_await std::move(asking);
}

Task get_api_bypass_ips(const Context& context, const Invocation&) {
    // Held across every resolution: commands that need the manager wait.
    auto manager = co_await context.vpn().write();
    const auto hosts = corvane_core::api_hosts_from_urls(co_await manager->api.all_domain_urls());
    std::vector<std::string> addresses;
    for (const auto& host : hosts) {
        auto job = [&resolve = context.resolve_ipv4, host] { return resolve(host); };
        auto resolving = corvane_common::async::run_blocking(context.blocking, std::move(job));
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
