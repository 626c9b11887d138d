#include "commands/args.hpp"
#include "commands/commands.hpp"
#include "commands/sign_in_answer.hpp"

namespace corvane_lib::commands {
namespace {

using corvane_core::CoreError;
using corvane_core::auth::AuthClient;

// The second step of a sign-in: no session is needed, one is kept on success.
template <typename Call>
Task finish_sign_in(const Context& context, const Invocation& invocation, std::string_view code_key, Call call) {
    auto email = take_text(invocation, "email");
    if (!email) co_return std::unexpected(std::move(email.error()));
    auto code = take_text(invocation, code_key);
    if (!code) co_return std::unexpected(std::move(code.error()));

    const corvane_core::ApiManager& api = context.api();
    auto answer = co_await corvane_core::with_failover(
        api, [&](std::string base) { return call(api.client(), std::move(base), *email, *code); });
    if (!answer) co_return std::unexpected(answer.error().fmt());
    co_return keep_session_and_answer(*answer, *context.store);
}

// A change of the signed-in account's second factor, with the stored access
// token and no refresh.
template <typename Call>
Task with_session(const Context& context, Call call) {
    const corvane_core::ApiManager& api = context.api();
    auto tokens = corvane_core::auth::load_tokens(*context.store);
    if (!tokens) co_return std::unexpected(CoreError(CoreError::Auth{"Not logged in"}).fmt());
    auto answer = co_await corvane_core::with_failover(
        api, [&](std::string base) { return call(api.client(), std::move(base), tokens->access_token); });
    if (!answer) co_return std::unexpected(answer.error().fmt());
    co_return corvane_core::auth::to_json(*answer);
}

}  // namespace

Task verify_login_2fa(const Context& context, const Invocation& invocation) {
    return finish_sign_in(context, invocation, "token", &AuthClient::verify_login_2fa);
}

Task verify_backup_code(const Context& context, const Invocation& invocation) {
    return finish_sign_in(context, invocation, "code", &AuthClient::verify_backup_code);
}

Task enable_2fa(const Context& context, const Invocation&) { return with_session(context, &AuthClient::enable_2fa); }

Task verify_2fa(const Context& context, const Invocation& invocation) {
    auto code = take_text(invocation, "token");
    if (!code) co_return std::unexpected(std::move(code.error()));
    auto call = [code = std::move(*code)](auto client, std::string base, std::string access_token) {
        return AuthClient::verify_2fa(std::move(client), std::move(base), std::move(access_token), code);
    };
    auto verifying = with_session(context, std::move(call));
    co_return co_await std::move(verifying);
}

Task disable_2fa(const Context& context, const Invocation&) { return with_session(context, &AuthClient::disable_2fa); }

}  // namespace corvane_lib::commands
