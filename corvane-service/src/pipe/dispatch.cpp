// Carrying out one command that passed the request checks. Each arm is one
// small function; every arm ends with exactly one answer.

#include "common_names.hpp"
#include "pipe/pipe_server.hpp"
#include "pipe/route_and_kill_switch_commands.hpp"

#include <fmt/format.h>

namespace corvane_service::pipe {

namespace {

using ipc::ServiceResponse;
namespace cmd = ipc::command;

[[nodiscard]] ServiceResponse not_available_yet(std::string_view command) {
    return ServiceResponse::failure(fmt::format("{} is not available yet", command));
}

[[nodiscard]] asio::awaitable<ServiceResponse> arm(tunnel::VpnHandler&, cmd::ConnectWireGuard) {
    co_return not_available_yet("ConnectWireGuard");
}
[[nodiscard]] asio::awaitable<ServiceResponse> arm(tunnel::VpnHandler&, cmd::ConnectOpenVpn) {
    co_return not_available_yet("ConnectOpenVpn");
}
[[nodiscard]] asio::awaitable<ServiceResponse> arm(tunnel::VpnHandler&, cmd::ConnectXray) {
    co_return not_available_yet("ConnectXray");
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
