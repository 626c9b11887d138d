#include "pipe/route_and_kill_switch_commands.hpp"

#include "common_names.hpp"

#include "common/log.hpp"
#include "tunnel/vpn_handler.hpp"

#include <algorithm>

namespace corvane_service::pipe {

namespace commands {
namespace {

constexpr std::string_view kRouteTarget = "corvane_service::route_manager";

using ipc::ServiceResponse;

[[nodiscard]] ServiceResponse from(const std::expected<void, std::string>& result) {
    return result ? ServiceResponse::ok() : ServiceResponse::failure(result.error());
}

}  // namespace

ServiceResponse add_bypass_route(tunnel::VpnHandler& handler, const ipc::command::AddBypassRoute& command) {
    return from(handler.routes.add_route(command.ip, command.gateway));
}

ServiceResponse add_bypass_routes(tunnel::VpnHandler& handler, const ipc::command::AddBypassRoutes& command) {
    // One `route` run per address holds the pipe: a long list is refused whole.
    if (command.ips.size() > routes::kMaxRoutes) {
        return ServiceResponse::failure(routes::too_many_addresses(command.ips.size()));
    }
    std::string failures;
    for (const auto& ip : command.ips) {
        auto added = handler.routes.add_route(ip, command.gateway);
        if (added) continue;
        if (!failures.empty()) failures += "; ";
        failures += added.error();
    }
    return failures.empty() ? ServiceResponse::ok() : ServiceResponse::failure(std::move(failures));
}

ServiceResponse remove_bypass_route(tunnel::VpnHandler& handler, const ipc::command::RemoveBypassRoute& command) {
    if (!net::is_ipv4_text(command.ip)) return ServiceResponse::failure("Invalid IP address: " + command.ip);
    auto& routes = handler.routes.routes();
    if (std::find(routes.begin(), routes.end(), command.ip) == routes.end()) {
        return ServiceResponse::failure("Route " + command.ip + " was not added by Corvane");
    }
    handler.routes.delete_route(command.ip);
    std::erase(routes, command.ip);
    handler.routes.record();
    logging::info(kRouteTarget, "Removed bypass route for {}", command.ip);
    return ServiceResponse::ok();
}

ServiceResponse enable_kill_switch(tunnel::VpnHandler& handler, const ipc::command::EnableKillSwitch& command) {
    guards::kill_switch::KillSwitchRequest request;
    request.tunnel_interface = command.tunnel_interface;
    request.allow_split_tunnel = command.allow_split_tunnel;
    for (const auto& text : command.bypass_ips) {
        if (auto address = net::parse_ipv4_text(text)) request.bypass_ips.push_back(*address);
    }
    handler.kill_switch_request = std::move(request);
    // An endpoint a connect already found is kept.
    if (!handler.endpoint_ip) handler.endpoint_ip = net::parse_ipv4_text(command.server_ip);
    if (!handler.endpoint_port) handler.endpoint_port = command.server_port;

    ServiceResponse answer = ServiceResponse::ok();
    if (handler.state == ipc::ConnectionState::connected) {
        if (auto applied = guards::kill_switch::request(handler.kill_switch_facts()); !applied) {
            handler.kill_switch_request.reset();
            answer = ServiceResponse::failure(applied.error());
        }
    }
    guards::kill_switch::save_state(handler.kill_switch_facts());
    return answer;
}

ServiceResponse disable_kill_switch(tunnel::VpnHandler& handler) {
    handler.kill_switch_request.reset();
    handler.kill_switch.drop();
    guards::kill_switch::save_state(handler.kill_switch_facts());
    return ServiceResponse::ok();
}

}  // namespace commands

}  // namespace corvane_service::pipe
