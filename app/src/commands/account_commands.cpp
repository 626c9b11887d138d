#include "commands/args.hpp"
#include "commands/commands.hpp"
#include "commands/json_answer.hpp"

namespace corvane_lib::commands {

using corvane_core::CoreError;
using corvane_core::auth::AuthClient;

Task get_account_info(const Context& context, const Invocation&) {
    const AuthClient client(context.api(), *context.store);
    auto info = co_await client.get_account_info();
    if (!info) co_return std::unexpected(info.error().fmt());
    co_return corvane_core::auth::to_json(*info);
}

Task update_alert_email(const Context& context, const Invocation& invocation) {
    auto enabled = take_bool(invocation, "enabled");
    if (!enabled) co_return std::unexpected(std::move(enabled.error()));
    const corvane_core::ApiManager& api = context.api();
    auto tokens = corvane_core::auth::load_tokens(*context.store);
    if (!tokens) co_return std::unexpected(CoreError(CoreError::Auth{"Not logged in"}).fmt());
    auto answer = co_await corvane_core::with_failover(api, [&](std::string base) {
        return AuthClient::update_alert_email(api.client(), std::move(base), tokens->access_token, *enabled);
    });
    if (!answer) co_return std::unexpected(answer.error().fmt());
    co_return corvane_core::auth::to_json(*answer);
}

Task resend_confirmation_email(const Context& context, const Invocation& invocation) {
    auto email = take_text(invocation, "email");
    if (!email) co_return std::unexpected(std::move(email.error()));
    const corvane_core::ApiManager& api = context.api();
    auto answer = co_await corvane_core::with_failover(api, [&](std::string base) {
        return AuthClient::resend_confirmation_email(api.client(), std::move(base), *email);
    });
    if (!answer) co_return std::unexpected(answer.error().fmt());
    co_return compact_sorted(*answer);
}

}  // namespace corvane_lib::commands
