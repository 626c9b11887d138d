#include "commands/args.hpp"
#include "commands/commands.hpp"
#include "commands/sign_in_answer.hpp"

namespace corvane_lib::commands {
namespace {

using corvane_core::auth::AuthClient;
using corvane_core::auth::AuthResponse;

// login and register differ only in the account call.
template <typename Call>
Task sign_in(const Context& context, const Invocation& invocation, Call call) {
    auto email = take_text(invocation, "email");
    if (!email) co_return std::unexpected(std::move(email.error()));
    auto password = take_text(invocation, "password");
    if (!password) co_return std::unexpected(std::move(password.error()));

    const corvane_core::ApiManager& api = context.api();
    auto answer = co_await corvane_core::with_failover(
        api, [&](std::string base) { return call(api.client(), std::move(base), *email, *password); });
    if (!answer) co_return std::unexpected(answer.error().fmt());
    co_return keep_session_and_answer(*answer, *context.store);
}

}  // namespace

Task login(const Context& context, const Invocation& invocation) {
    return sign_in(context, invocation, &AuthClient::login);
}

Task register_account(const Context& context, const Invocation& invocation) {
    return sign_in(context, invocation, &AuthClient::register_account);
}

Task get_auth_status(const Context& context, const Invocation&) {
    (void)context.api();  // the API manager exists from the first command on
    co_return corvane_core::auth::has_stored_tokens(*context.store) ? "true" : "false";
}

}  // namespace corvane_lib::commands
