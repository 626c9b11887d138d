#pragma once
// The commands that manage bypass routes and the stored kill-switch request.
// Synchronous: they run under the tunnel-state lock the connection holds.

#include "common/ipc/messages.hpp"

class VpnHandler;

namespace commands {

corvane_common::ipc::ServiceResponse add_bypass_route(VpnHandler& handler, const corvane_common::ipc::command::AddBypassRoute& command);
corvane_common::ipc::ServiceResponse add_bypass_routes(VpnHandler& handler, const corvane_common::ipc::command::AddBypassRoutes& command);
corvane_common::ipc::ServiceResponse remove_bypass_route(VpnHandler& handler, const corvane_common::ipc::command::RemoveBypassRoute& command);
corvane_common::ipc::ServiceResponse enable_kill_switch(VpnHandler& handler, const corvane_common::ipc::command::EnableKillSwitch& command);
corvane_common::ipc::ServiceResponse disable_kill_switch(VpnHandler& handler);

}  // namespace commands
