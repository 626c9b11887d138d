// The token refresh and account-details flows, on top of the single
// requests, under the fail-over rule.

#include "auth/auth_client.hpp"
#include "common/log.hpp"

namespace corvane_core::auth {

AuthClient::AuthClient() : AuthClient(*API_MANAGER, platform::credential_store::user_store()) {}

AuthClient::AuthClient(ApiManager api, CredentialStore& store, GoogleSignInOptions google)
    : api_(std::move(api)), store_(&store), google_(std::move(google)) {}

AuthClient::Result<AuthTokens> AuthClient::refresh_token(std::string refresh_token) const {
    return refresh_token_flow(*this, std::move(refresh_token));
}

AuthClient::Result<AccountInfo> AuthClient::get_account_info() const { return get_account_info_flow(*this); }

AuthClient::Result<AuthTokens> AuthClient::refresh_token_flow(AuthClient self, std::string refresh_token) {
    const Client client = self.api_.client();
    auto attempt = [client, refresh_token](std::string base_url) {
        return request_token_refresh(client, std::move(base_url), refresh_token);
    };
    auto answer = co_await with_failover(self.api_, attempt);
    if (!answer) {
        if (answer.error().is<CoreError::SessionExpired>()) {
            corvane_common::logging::warn(kAuthLogTarget, "Refresh token refused by the server: signing out");
            // Signed out either way: the back end no longer honours the pair.
            (void)delete_tokens(*self.store_);
        }
        co_return std::unexpected(std::move(answer.error()));
    }
    if (!answer->access_token || !answer->refresh_token)
        co_return std::unexpected(CoreError::Auth{"Failed to refresh token"});
    AuthTokens tokens{std::move(*answer->access_token), std::move(*answer->refresh_token)};
    if (auto saved = save_tokens(tokens, *self.store_); !saved) co_return std::unexpected(std::move(saved.error()));
    co_return tokens;
}

AuthClient::Result<AccountInfo> AuthClient::get_account_info_flow(AuthClient self) {
    auto tokens = load_tokens(*self.store_);
    if (!tokens) co_return std::unexpected(CoreError::Auth{"Not logged in"});
    const Client client = self.api_.client();
    auto fetch = [client, access = tokens->access_token](std::string base_url) {
        return fetch_account_info(client, std::move(base_url), access);
    };
    auto first = co_await with_failover(self.api_, fetch);
    // Only an expired access token ("Token expired") is worth a refresh.
    if (first || !first.error().is<CoreError::Auth>()) co_return first;

    auto renewed = co_await refresh_token_flow(self, tokens->refresh_token);
    if (!renewed) co_return std::unexpected(std::move(renewed.error()));
    auto fetch_again = [client, access = renewed->access_token](std::string base_url) {
        return fetch_account_info_after_refresh(client, std::move(base_url), access);
    };
    co_return co_await with_failover(self.api_, fetch_again);
}

}  // namespace corvane_core::auth
