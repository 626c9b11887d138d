// Carrying out one command that passed the request checks. Each arm is one
// small function; every arm ends with exactly one answer.

#include "common_names.hpp"
#include "pipe/connect_endpoints.hpp"
#include "pipe/pipe_server.hpp"
#include "pipe/route_and_kill_switch_commands.hpp"

#include "guards/kill_switch/policy.hpp"

#include <fmt/format.h>

namespace corvane_service::pipe {

namespace {

using ipc::ServiceResponse;
namespace cmd = ipc::command;

[[nodiscard]] asio::awaitable<ServiceResponse> arm(tunnel::VpnHandler& handler, cmd::ConnectWireGuard c) {
    // The endpoint is taken before anything checks the configuration.
    const auto endpoint = wireguard_endpoint(c.config);
    co_await handler.prepare_connect(endpoint.address, endpoint.port);
    auto answer = co_await handler.connect_wireguard(std::move(c.config));
    co_return guards::kill_switch::cover_new_tunnel(handler.kill_switch_facts(), std::move(answer));
}
[[nodiscard]] asio::awaitable<ServiceResponse> arm(tunnel::VpnHandler& handler, cmd::ConnectOpenVpn c) {
    const auto endpoint = openvpn_endpoint(c.config);
    co_await handler.prepare_connect(endpoint.address, endpoint.port);
    auto answer = co_await handler.connect_openvpn(std::move(c.config));
    co_return guards::kill_switch::cover_new_tunnel(handler.kill_switch_facts(), std::move(answer));
}
[[nodiscard]] asio::awaitable<ServiceResponse> arm(tunnel::VpnHandler& handler, cmd::ConnectXray c) {
    const auto endpoint = xray_endpoint(c.xray_config_json);
    co_await handler.prepare_connect(endpoint.address, endpoint.port);
    auto answer = co_await handler.connect_xray(std::move(c.config_json), std::move(c.xray_config_json));
    co_return guards::kill_switch::cover_new_tunnel(handler.kill_switch_facts(), std::move(answer));
}

[[nodiscard]] asio::awaitable<ServiceResponse> arm(tunnel::VpnHandler& handler, cmd::Disconnect) {
    // The cancel flag was raised by the request checks.
    co_return co_await handler.handle_disconnect();
}

[[nodiscard]] asio::awaitable<ServiceResponse> arm(tunnel::VpnHandler& handler, cmd::GetStatus) {
    // A dead tunnel is torn down first, so the answer reports the loss.
    co_await handler.supervise();
    co_return handler.status();
}

[[nodiscard]] asio::awaitable<ServiceResponse> arm(tunnel::VpnHandler& handler, cmd::AddBypassRoute c) {
    co_return commands::add_bypass_route(handler, c);
}
[[nodiscard]] asio::awaitable<ServiceResponse> arm(tunnel::VpnHandler& handler, cmd::AddBypassRoutes c) {
    co_return commands::add_bypass_routes(handler, c);
}
[[nodiscard]] asio::awaitable<ServiceResponse> arm(tunnel::VpnHandler& handler, cmd::RemoveBypassRoute c) {
    co_return commands::remove_bypass_route(handler, c);
}
[[nodiscard]] asio::awaitable<ServiceResponse> arm(tunnel::VpnHandler& handler, cmd::EnableKillSwitch c) {
    co_return commands::enable_kill_switch(handler, c);
}
[[nodiscard]] asio::awaitable<ServiceResponse> arm(tunnel::VpnHandler& handler, cmd::DisableKillSwitch) {
    co_return commands::disable_kill_switch(handler);
}

asio::awaitable<ServiceResponse> arm(tunnel::VpnHandler&, cmd::Ping) { co_return ServiceResponse::ok(); }

}  // namespace

asio::awaitable<ServiceResponse> PipeServer::dispatch_command(tunnel::VpnHandler& handler,
                                                              ipc::ServiceCommand command) {
    co_return co_await std::visit([&](auto& c) { return arm(handler, std::move(c)); }, command);
}

}  // namespace corvane_service::pipe
