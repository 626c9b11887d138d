#pragma once
// The commands that manage bypass routes and the stored kill-switch request.
// Synchronous: they run under the tunnel-state lock the connection holds.

#include "common/ipc/messages.hpp"
#include "common_names.hpp"

namespace corvane_service::tunnel {
class VpnHandler;
}

namespace corvane_service::pipe {

namespace commands {

[[nodiscard]] ipc::ServiceResponse add_bypass_route(tunnel::VpnHandler& handler,
                                                    const ipc::command::AddBypassRoute& command);
[[nodiscard]] ipc::ServiceResponse add_bypass_routes(tunnel::VpnHandler& handler,
                                                     const ipc::command::AddBypassRoutes& command);
[[nodiscard]] ipc::ServiceResponse remove_bypass_route(tunnel::VpnHandler& handler,
                                                       const ipc::command::RemoveBypassRoute& command);
[[nodiscard]] ipc::ServiceResponse enable_kill_switch(tunnel::VpnHandler& handler,
                                                      const ipc::command::EnableKillSwitch& command);
[[nodiscard]] ipc::ServiceResponse disable_kill_switch(tunnel::VpnHandler& handler);

}  // namespace commands

}  // namespace corvane_service::pipe
