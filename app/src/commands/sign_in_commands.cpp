#include "commands/args.hpp"
#include "commands/commands.hpp"
#include "commands/sign_in_answer.hpp"
#include "common/log.hpp"
#include "vpn/manager.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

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

template <typename T>
asio::awaitable<void> forget(const corvane_core::vpn::SharedCell<std::optional<T>>& cell) {
    auto guard = co_await cell->write();
    *guard = std::nullopt;
}

// Whatever the back end makes of the sign-out, it gets `limit` and no more.
asio::awaitable<void> sign_out_at_backend(const Context& context, std::string access_token) {
    using namespace asio::experimental::awaitable_operators;
    const corvane_core::ApiManager& api = context.api();
    auto call = corvane_core::with_failover(
        api, [&](std::string base) { return AuthClient::logout(api.client(), std::move(base), access_token); });
    asio::steady_timer timer(co_await asio::this_coro::executor, context.logout_backend_limit);
    auto expire = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)co_await (std::move(call) || std::move(expire));
}

}  // namespace

Task logout(const Context& context, const Invocation&) {
    namespace vpn = corvane_core::vpn;
    std::shared_ptr<const vpn::VpnManagerSeams> seams;
    {
        auto manager = co_await context.vpn().write();
        seams = manager->seams;
        corvane_common::logging::info(vpn::kManagerLogTarget, "Force disconnecting all VPN protocols via service");
        co_await forget(manager->current_server_port);
        auto sending = context.service(corvane_common::ipc::command::Disconnect{});
        auto answer = co_await std::move(sending);
        if (answer) {
            corvane_common::logging::info(vpn::kManagerLogTarget, "Service disconnect successful");
        } else {
            corvane_common::logging::warn(vpn::kManagerLogTarget, "Service disconnect failed: {}",
                                          answer.error().fmt());
        }
        co_await forget(manager->current_server);
        co_await forget(manager->current_protocol);
    }
    vpn::clear_cert_cache(seams->caches);
    if (auto tokens = corvane_core::auth::load_tokens(*context.store)) {
        auto signing_out = sign_out_at_backend(context, std::move(tokens->access_token));
        co_await std::move(signing_out);
    }
    auto deleted = corvane_core::auth::delete_tokens(*context.store);
    if (!deleted) co_return std::unexpected(deleted.error().fmt());
    co_return "null";
}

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
