// Google sign-in: the consent page in the browser, the authorization code
// on a loopback listener, the code exchange at Google's token
// endpoint, then the back end's own sign-in with Google's access token.

#include "auth/auth_client.hpp"
#include "auth/oauth_callback.hpp"
#include "common/text.hpp"
#include "platform/tcp_listeners.hpp"

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <optional>

namespace corvane_core::auth {
namespace {

using asio::experimental::as_tuple;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

// One read of the browser's request; of a request that comes in pieces only
// the first is looked at.
constexpr size_t kRequestBufferBytes = 4096;

struct Redirect {
    std::expected<std::string, CoreError> code = std::unexpected(CoreError::Auth{"No authorization code received"});
};

// Every local user can reach a loopback port, and the state travels on the
// browser's command line, which every user can read: only a socket of this
// user's own may hand the listener a code.
[[nodiscard]] bool from_this_user(const tcp::socket& socket) {
    std::error_code ec;
    const tcp::endpoint local = socket.local_endpoint(ec);
    if (ec) return false;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec || !local.address().is_v4() || !peer.address().is_v4()) return false;
    return platform::tcp_listeners::peer_is_this_user(
        {local.address().to_v4().to_uint(), local.port(), peer.address().to_v4().to_uint(), peer.port()});
}

void close_connection(tcp::socket& socket) {
    std::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

// A client that went away before sending: no request, and no fault of ours.
[[nodiscard]] bool dropped_by_peer(const std::error_code& error) {
    return error == asio::error::connection_reset || error == asio::error::connection_aborted ||
           error == asio::error::broken_pipe;
}

// One connection of this user's, under its own short limit: none when it
// was not this sign-in's redirect (silent, gone, another page, another
// state), and the listener goes on; otherwise the sign-in's outcome.
[[nodiscard]] asio::awaitable<std::optional<Redirect>> serve_connection(tcp::socket& socket, const std::string& state,
                                                                        std::chrono::milliseconds limit) {
    asio::steady_timer deadline(socket.get_executor(), limit);
    std::array<char, kRequestBufferBytes> buffer{};
    auto reading = socket.async_read_some(asio::buffer(buffer), as_tuple(asio::use_awaitable));
    auto expiry = deadline.async_wait(as_tuple(asio::use_awaitable));
    auto read = co_await (std::move(reading) || std::move(expiry));
    if (read.index() == 1) co_return std::nullopt;
    auto [read_error, n] = std::get<0>(read);
    // A connection closed without a byte is an empty request, not a failure.
    if (read_error && read_error != asio::error::eof) {
        if (dropped_by_peer(read_error)) co_return std::nullopt;
        Redirect failed;
        failed.code = std::unexpected(CoreError::Internal{fmt::format("Read failed: {}", read_error.message())});
        co_return failed;
    }
    const std::string request = corvane_common::text::from_utf8_lossy(std::string_view(buffer.data(), n));
    const bool ours = carries_state(request, state);
    auto code = ours ? authorization_code_from_request(request, state) : std::nullopt;
    const std::string answer = oauth_callback_answer(render_oauth_callback_page(request, code.has_value()));
    // The outcome does not depend on whether the tab got its page.
    auto writing = asio::async_write(socket, asio::buffer(answer), as_tuple(asio::use_awaitable));
    auto write_expiry = deadline.async_wait(as_tuple(asio::use_awaitable));
    (void)co_await (std::move(writing) || std::move(write_expiry));
    close_connection(socket);
    if (!ours) co_return std::nullopt;
    Redirect outcome;
    if (code) outcome.code = std::move(*code);
    co_return outcome;
}

// Connections one at a time until this sign-in's redirect; another user's
// are closed unanswered and unread. Telling them apart is one lookup of the
// peer's socket, answered at once whatever the machine holds, so a flood of
// them holds the next accept up by no more than that.
[[nodiscard]] asio::awaitable<Redirect> serve_redirect(tcp::acceptor& acceptor, std::string state,
                                                       std::chrono::milliseconds request_limit) {
    for (;;) {
        auto [accept_error, socket] = co_await acceptor.async_accept(as_tuple(asio::use_awaitable));
        if (accept_error) {
            Redirect failed;
            failed.code =
                std::unexpected(CoreError::Internal{fmt::format("Accept failed: {}", accept_error.message())});
            co_return failed;
        }
        if (!from_this_user(socket)) {
            close_connection(socket);
            continue;
        }
        auto served = co_await serve_connection(socket, state, request_limit);
        if (served) co_return std::move(*served);
    }
}

[[nodiscard]] asio::awaitable<void> sleep_for(std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    (void)co_await timer.async_wait(as_tuple(asio::use_awaitable));
}

// Runs on a strand: the redirect and the deadline race, and the loser is
// cancelled, closing whatever connection it held.
[[nodiscard]] asio::awaitable<std::expected<std::string, CoreError>> await_redirect(
    tcp::acceptor acceptor, std::string state, std::chrono::milliseconds limit,
    std::chrono::milliseconds request_limit) {
    auto race = co_await (serve_redirect(acceptor, std::move(state), request_limit) || sleep_for(limit));
    std::error_code ignored;
    acceptor.close(ignored);
    if (race.index() == 1) co_return std::unexpected(CoreError::Auth{"Google sign-in timed out"});
    co_return std::move(std::get<0>(race).code);
}

[[nodiscard]] asio::awaitable<std::expected<std::string, CoreError>> exchange_code(std::shared_ptr<http::Client> client,
                                                                                   const OAuthSettings& settings,
                                                                                   std::string code,
                                                                                   std::string redirect,
                                                                                   std::string verifier) {
    http::Request req;
    req.method = "POST";
    req.url = settings.token_endpoint;
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    req.body = code_exchange_body(settings, code, redirect, verifier);
    auto answer = co_await client->send(std::move(req));
    if (!answer)
        co_return std::unexpected(CoreError::Network{fmt::format("Token exchange failed: {}", answer.error())});
    if (!answer->body)
        co_return std::unexpected(
            CoreError::Network{fmt::format("Failed to parse token response: {}", answer->body.error())});
    co_return google_token_from_answer(*answer->body);
}

}  // namespace

AuthClient::Result<AuthResponse> AuthClient::google_sign_in() const { return google_sign_in_flow(*this); }

AuthClient::Result<AuthResponse> AuthClient::google_sign_in_flow(AuthClient self) {
    const OAuthSettings settings = self.google_.settings ? *self.google_.settings : deployment_oauth_settings();
    if (!is_configured(settings)) co_return std::unexpected(CoreError::Internal{"Google sign-in is not configured"});

    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    tcp::acceptor acceptor(strand);
    std::error_code ec;
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    if (acceptor.open(loopback.protocol(), ec); !ec) acceptor.bind(loopback, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        co_return std::unexpected(CoreError::Internal{fmt::format("Failed to bind OAuth server: {}", ec.message())});
    const tcp::endpoint bound = acceptor.local_endpoint(ec);
    if (ec) co_return std::unexpected(CoreError::Internal{ec.message()});

    auto secrets = new_sign_in_secrets();
    if (!secrets) co_return std::unexpected(CoreError::Internal{std::move(secrets.error())});
    const std::string redirect = redirect_uri(bound.port());
    const std::string consent_url =
        authorization_url(settings, redirect, secrets->state, code_challenge(secrets->code_verifier));

    auto opened =
        self.google_.open_browser ? self.google_.open_browser(consent_url) : open_in_default_browser(consent_url);
    if (!opened)
        co_return std::unexpected(CoreError::Internal{fmt::format("Failed to open browser: {}", opened.error())});

    auto waiting =
        await_redirect(std::move(acceptor), secrets->state, self.google_.redirect_limit, self.google_.request_limit);
    auto code = co_await asio::co_spawn(strand, std::move(waiting), asio::use_awaitable);
    if (!code) co_return std::unexpected(std::move(code.error()));

    const Client client = self.api_.client();
    auto exchange = exchange_code(client, settings, std::move(*code), redirect, secrets->code_verifier);
    auto google_token = co_await std::move(exchange);
    if (!google_token) co_return std::unexpected(std::move(google_token.error()));

    auto attempt = [client, token = std::move(*google_token)](std::string base_url) {
        return google_backend_login(client, std::move(base_url), token);
    };
    auto answer = co_await with_failover(self.api_, attempt);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (answer->access_token && answer->refresh_token) {
        const AuthTokens tokens{*answer->access_token, *answer->refresh_token};
        if (auto saved = save_tokens(tokens, *self.store_); !saved) co_return std::unexpected(std::move(saved.error()));
    }
    co_return std::move(*answer);
}

}  // namespace corvane_core::auth
