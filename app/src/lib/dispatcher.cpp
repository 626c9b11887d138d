/*
 * Takes an invocation from the front end to its command body and hands the outcome to the
 * responder. Inline commands finish before dispatch returns, while task commands become coroutines
 * on the executor and answer later. The process's dispatcher is built once, from the process's
 * runtime and whatever shell hooks are installed by then.
 */
#include "lib/dispatcher.hpp"

#include "lib/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <exception>
#include <mutex>

namespace corvane_lib {
namespace {

// Takes its arguments by value so that they live in the coroutine frame: the body only gets
// references to the context and the invocation, and dispatch has long returned when they are used.
[[nodiscard]] asio::awaitable<void> run_task(std::shared_ptr<const commands::Context> context, TaskBody body,
                                             Invocation invocation) {
    Outcome outcome;
    try {
        outcome = co_await body(*context, invocation);
    } catch (const std::exception& failure) {
        // A thrown exception becomes an error outcome, so the front end still gets its answer.
        outcome = std::unexpected(std::string("Internal error: ") + failure.what());
    }
    invocation.respond(std::move(outcome));
}

std::mutex g_hooks_mutex;
commands::ShellHooks g_hooks;

}  // namespace

void install_shell_hooks(commands::ShellHooks hooks) {
    std::lock_guard lock(g_hooks_mutex);
    g_hooks = std::move(hooks);
}

const CommandEntry* find_command(std::string_view name) {
    // The entries have static storage, so the returned pointer stays valid.
    for (const auto& entry : command_table())
        if (entry.name.size() == name.size() && entry.name == name) return &entry;
    return nullptr;
}

Dispatcher::Dispatcher(std::shared_ptr<const commands::Context> context, asio::any_io_executor executor)
    : context_(std::move(context)), executor_(std::move(executor)) {}

bool Dispatcher::dispatch(Invocation invocation) const {
    const CommandEntry* entry = find_command(invocation.name);
    if (entry == nullptr) return false;
    if (entry->mode == Mode::inline_call) {
        Outcome outcome = entry->inline_body(*context_, invocation);
        invocation.respond(std::move(outcome));
        return true;
    }
    asio::co_spawn(executor_, run_task(context_, entry->task, std::move(invocation)), asio::detached);
    return true;
}

bool invoke_dispatch(Invocation invocation) {
    static const Dispatcher* const dispatcher = [] {
        Runtime& runtime = Runtime::process_wide();
        commands::Context context = commands::Context::process_wide(runtime);
        {
            std::lock_guard lock(g_hooks_mutex);
            // Copied once, on the first invocation; hooks installed after that never reach this
            // dispatcher.
            context.shell = g_hooks;
        }
        return new Dispatcher(std::make_shared<const commands::Context>(std::move(context)), runtime.executor());
    }();
    return dispatcher->dispatch(std::move(invocation));
}

}  // namespace corvane_lib
