#include "commands/args.hpp"
#include "commands/commands.hpp"
#include "commands/vpn_status.hpp"
#include "common/log.hpp"
#include "vpn/manager.hpp"

namespace corvane_lib::commands {
namespace {

namespace ipc = corvane_common::ipc;
using corvane_core::CoreError;

template <typename T>
asio::awaitable<void> forget(const corvane_core::vpn::SharedCell<std::optional<T>>& cell) {
    auto guard = co_await cell->write();
    *guard = std::nullopt;
}

// The direct query: what the service alone says.
asio::awaitable<VpnStatus> direct_status(const Context& context) {
    auto asking = context.service(ipc::command::GetStatus{});
    auto answer = co_await std::move(asking);
    if (!answer) {
        corvane_common::logging::warn(kCommandsLogTarget, "Direct status query failed: {}", answer.error().fmt());
        co_return VpnStatus{};
    }
    co_return status_from_service(*answer);
}

// The status with the manager held: the service's state and the recorded
// connection, which a "disconnected" state forgets.
asio::awaitable<VpnStatus> manager_status(const Context& context, const corvane_core::vpn::VpnManager& manager) {
    bool recorded = false;
    {
        auto protocol = co_await manager.current_protocol->write();
        recorded = protocol->has_value();
    }
    auto asking = context.service(ipc::command::GetStatus{});
    auto answer = co_await std::move(asking);
    VpnStatus status;
    if (!answer) {
        corvane_common::logging::warn(corvane_core::vpn::kManagerLogTarget, "Failed to get service status: {}",
                                      answer.error().fmt());
        if (recorded) {
            status.state = ipc::ConnectionState::error;
            status.error_message = "SERVICE_UNREACHABLE";
        }
    } else {
        status = status_from_service(*answer);
    }
    if (status.state == ipc::ConnectionState::disconnected) {
        co_await forget(manager.current_server);
        co_await forget(manager.current_protocol);
        co_await forget(manager.current_server_port);
    }
    auto server = co_await manager.current_server->write();
    auto protocol = co_await manager.current_protocol->write();
    auto port = co_await manager.current_server_port->write();
    status.server = *server;
    status.protocol = *protocol;
    status.server_port = *port;
    co_return status;
}

}  // namespace

Task connect_vpn(const Context& context, const Invocation& invocation) {
    auto request = take_connect_request(invocation, "request");
    if (!request) co_return std::unexpected(std::move(request.error()));
    auto manager = co_await context.vpn().write();
    auto connecting = manager->connect(std::move(*request));
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(connected.error().fmt());
    co_return "null";
}

Task disconnect_vpn(const Context& context, const Invocation&) {
    // A connect the service is still running gives up at its next check.
    corvane_core::vpn::request_cancel();
    auto sending = context.service(ipc::command::Disconnect{});
    auto answer = co_await std::move(sending);
    if (!answer) co_return std::unexpected(answer.error().fmt());
    if (auto manager = context.vpn().try_write()) {
        co_await forget((*manager)->current_server_port);
        co_await forget((*manager)->current_server);
        co_await forget((*manager)->current_protocol);
    }
    if (answer->success) co_return "null";
    const CoreError refused = CoreError::Vpn{answer->error.value_or("Disconnect failed")};
    co_return std::unexpected(refused.fmt());
}

Task get_vpn_status(const Context& context, const Invocation&) {
    VpnStatus status;
    if (auto manager = context.vpn().try_write()) {
        status = co_await manager_status(context, **manager);
    } else {
        status = co_await direct_status(context);
    }
    co_return to_json(status);
}

Task check_service(const Context& context, const Invocation&) {
    auto sending = context.service(ipc::command::Ping{});
    auto answer = co_await std::move(sending);
    co_return answer && answer->success ? "true" : "false";
}

}  // namespace corvane_lib::commands
