#pragma once
// The one handler of every command the front end invokes: the name is
// matched exactly against the command table; a task command is moved into a
// detached task of the runtime, an inline one runs on the calling thread.
// Each invocation is answered exactly once.

#include "commands/context.hpp"
#include "lib/invocation.hpp"

#include <asio/any_io_executor.hpp>

#include <memory>
#include <span>
#include <string_view>

namespace corvane_lib {

enum class Mode { task, inline_call };

using TaskBody = commands::Task (*)(const commands::Context&, const Invocation&);
using InlineBody = Outcome (*)(const commands::Context&, const Invocation&);

struct CommandEntry {
    std::string_view name;
    Mode mode;
    TaskBody task = nullptr;
    InlineBody inline_body = nullptr;
};

// The 36 commands.
[[nodiscard]] std::span<const CommandEntry> command_table();
// Exact, case-sensitive match on the whole name; null when none.
[[nodiscard]] const CommandEntry* find_command(std::string_view name);

class Dispatcher {
public:
    Dispatcher(std::shared_ptr<const commands::Context> context, asio::any_io_executor executor);

    // True when the name is a command (its outcome comes through the
    // responder); false, with the responder unused, for any other name.
    [[nodiscard]] bool dispatch(Invocation invocation) const;

    const commands::Context& context() const { return *context_; }

private:
    std::shared_ptr<const commands::Context> context_;
    asio::any_io_executor executor_;
};

// The desktop shell's side of the window and tray commands, for the
// process's dispatcher: set before the first invocation.
void install_shell_hooks(commands::ShellHooks hooks);

// The process's dispatcher on the process's runtime, built on first use.
[[nodiscard]] bool invoke_dispatch(Invocation invocation);

}  // namespace corvane_lib
