#include "commands/args.hpp"
#include "commands/commands.hpp"
#include "lib/autostart.hpp"

namespace corvane_lib::commands {

Outcome get_autostart(const Context&, const Invocation&) { return autostart_enabled() ? "true" : "false"; }

Outcome set_autostart(const Context&, const Invocation& invocation) {
    auto enabled = take_bool(invocation, "enabled");
    if (!enabled) return std::unexpected(std::move(enabled.error()));
    if (auto changed = set_autostart_enabled(*enabled); !changed) return std::unexpected(std::move(changed.error()));
    return "null";
}

}  // namespace corvane_lib::commands
