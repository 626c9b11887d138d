#include "commands/commands.hpp"
#include "commands/sign_in_answer.hpp"

namespace corvane_lib::commands {

Task google_login(const Context& context, const Invocation&) {
    // The flow stores the pair itself when the back end sends both tokens.
    const corvane_core::auth::AuthClient client(context.api(), *context.store, context.google);
    auto answer = co_await client.google_sign_in();
    if (!answer) co_return std::unexpected(answer.error().fmt());
    co_return front_end_answer(std::move(*answer));
}

}  // namespace corvane_lib::commands
