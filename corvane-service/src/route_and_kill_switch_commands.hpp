#pragma once
// The commands that manage bypass routes and the stored kill-switch request.
// Synchronous: they run under the tunnel-state lock the connection holds.

#include "common/ipc/messages.hpp"

class VpnHandler;

namespace commands {

ipc::ServiceResponse add_bypass_route(VpnHandler& handler, const ipc::command::AddBypassRoute& command);
ipc::ServiceResponse add_bypass_routes(VpnHandler& handler, const ipc::command::AddBypassRoutes& command);
ipc::ServiceResponse remove_bypass_route(VpnHandler& handler, const ipc::command::RemoveBypassRoute& command);
ipc::ServiceResponse enable_kill_switch(VpnHandler& handler, const ipc::command::EnableKillSwitch& command);
ipc::ServiceResponse disable_kill_switch(VpnHandler& handler);

}  // namespace commands
