#include "commands/args.hpp"
#include "commands/commands.hpp"

namespace corvane_lib::commands {

Outcome update_tray(const Context& context, const Invocation& invocation) {
    auto labels = take_tray_labels(invocation, "labels");
    if (!labels) return std::unexpected(std::move(labels.error()));
    // Without a shell there is no tray to change; the answer is the same.
    if (context.shell.update_tray) context.shell.update_tray(cut_to_limits(std::move(*labels)));
    return "null";
}

}  // namespace corvane_lib::commands
