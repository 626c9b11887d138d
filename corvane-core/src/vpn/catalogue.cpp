// The server catalogue with its token refresh and cache fall-back, and the
// bounded token refresh that the configuration step shares.

#include "auth/auth_client.hpp"
#include "common/log.hpp"
#include "vpn/manager.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace corvane_core::vpn {

namespace logging = corvane_common::logging;

VpnManager::Result<std::vector<Server>> VpnManager::get_servers() const {
    auto tokens = auth::load_tokens(*seams->store);
    if (!tokens) co_return std::unexpected(CoreError::Auth{"Not logged in"});
    const Client client = api.client();
    auto first_pass = [client, access = tokens->access_token](std::string base_url) {
        return fetch_servers(client, std::move(base_url), access, true);
    };
    auto listed = co_await with_failover(api, first_pass);
    if (listed) {
        save_servers_cache(*listed, seams->caches);
        co_return listed;
    }
    if (is_backend_unreachable(listed.error())) {
        auto cached = load_servers_cache(seams->caches);
        if (!cached || cached->empty()) co_return listed;
        logging::warn(kManagerLogTarget, "Server list unreachable ({}), showing the cached list", listed.error().fmt());
        co_return std::move(*cached);
    }
    if (!listed.error().is<CoreError::Auth>()) co_return listed;

    logging::info(kManagerLogTarget, "Server fetch got 401, refreshing token...");
    auto refreshing = co_await refresh_lock->write();
    auto stored = auth::load_tokens(*seams->store);
    if (!stored) co_return std::unexpected(CoreError::Auth{"Not logged in"});
    auto renewed = co_await refresh_with_retry(stored->refresh_token);
    if (!renewed) co_return std::unexpected(std::move(renewed.error()));
    // A second 401 now reaches the list reader and fails there.
    auto second_pass = [client, access = renewed->access_token](std::string base_url) {
        return fetch_servers(client, std::move(base_url), access, false);
    };
    auto again = co_await with_failover(api, second_pass);
    if (again) save_servers_cache(*again, seams->caches);
    co_return again;
}

VpnManager::Result<auth::AuthTokens> VpnManager::refresh_with_retry(std::string refresh_token) const {
    const auth::AuthClient auth(api, *seams->store);
    std::optional<CoreError> last;
    for (int attempt = 1; attempt <= kTokenRefreshAttempts; ++attempt) {
        if (attempt >= 2) {
            const int factor = 1 << (attempt - 2);
            logging::info(kManagerLogTarget, "Token refresh retry {} after {}s", attempt, factor);
            asio::steady_timer pause(co_await asio::this_coro::executor, seams->refresh_pause_unit * factor);
            co_await pause.async_wait(asio::use_awaitable);
        }
        auto renewed = co_await auth.refresh_token(refresh_token);
        if (renewed) co_return renewed;
        if (!is_backend_unreachable(renewed.error())) co_return renewed;
        logging::warn(kManagerLogTarget, "Token refresh attempt {} failed (network): {}", attempt,
                      renewed.error().fmt());
        last = std::move(renewed.error());
    }
    co_return std::unexpected(std::move(*last));
}

}  // namespace corvane_core::vpn
