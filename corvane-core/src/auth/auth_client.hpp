#pragma once
// The application's client of the back end's account API.
//
// The single operations send exactly one request to the base URL they are
// given, over the client handle they are given, and never retry: fail-over
// is their caller's (`with_failover`). Every answer passes
// `check_domain_usable` before its status or body is looked at. A request
// body is compact JSON with its members in alphabetical order. Nothing here
// logs a token, code, password or secret.
//
// The flows (token refresh, account details, Google sign-in) run their
// requests under `with_failover` and keep the token pair in the store.

#include "api_manager/api_manager.hpp"
#include "api_manager/core_error.hpp"
#include "api_manager/http_client.hpp"
#include "auth/browser.hpp"
#include "auth/oauth_request.hpp"
#include "auth/records.hpp"
#include "auth/token_store.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_core::auth {

inline constexpr std::string_view kAuthLogTarget = "corvane_core::auth";
// How long the loopback listener waits for the browser's redirect.
inline constexpr std::chrono::milliseconds kGoogleRedirectLimit = std::chrono::seconds(120);
// How long one connection to that listener may take to send its request and
// take the page, so that a client that stays silent cannot hold it.
inline constexpr std::chrono::milliseconds kGoogleRequestLimit = std::chrono::seconds(5);

// Test seams of Google sign-in; the defaults are the shipped program's.
struct GoogleSignInOptions {
    std::optional<OAuthSettings> settings;  // unset: the deployment's
    BrowserOpener open_browser;             // unset: open_in_default_browser
    std::chrono::milliseconds redirect_limit = kGoogleRedirectLimit;
    std::chrono::milliseconds request_limit = kGoogleRequestLimit;
};

class AuthClient {
public:
    using Client = std::shared_ptr<http::Client>;
    template <class T>
    using Result = asio::awaitable<std::expected<T, CoreError>>;

    // Sign-in and registration. `register` is a keyword, hence the name.
    [[nodiscard]] static Result<AuthResponse> login(Client client, std::string base_url, std::string email,
                                                    std::string password);
    [[nodiscard]] static Result<AuthResponse> register_account(Client client, std::string base_url, std::string email,
                                                               std::string password);
    [[nodiscard]] static Result<AuthResponse> verify_login_2fa(Client client, std::string base_url, std::string email,
                                                               std::string code);
    [[nodiscard]] static Result<AuthResponse> verify_backup_code(Client client, std::string base_url, std::string email,
                                                                 std::string backup_code);
    [[nodiscard]] static Result<AuthResponse> google_backend_login(Client client, std::string base_url,
                                                                   std::string google_access_token);
    [[nodiscard]] static Result<void> logout(Client client, std::string base_url, std::string access_token);
    [[nodiscard]] static Result<nlohmann::json> resend_confirmation_email(Client client, std::string base_url,
                                                                          std::string email);

    // Two-factor and alert e-mail settings.
    [[nodiscard]] static Result<Enable2FAResponse> enable_2fa(Client client, std::string base_url,
                                                              std::string access_token);
    [[nodiscard]] static Result<Verify2FAResponse> verify_2fa(Client client, std::string base_url,
                                                              std::string access_token, std::string code);
    [[nodiscard]] static Result<ApiMessageResponse> disable_2fa(Client client, std::string base_url,
                                                                std::string access_token);
    [[nodiscard]] static Result<ApiMessageResponse> update_alert_email(Client client, std::string base_url,
                                                                       std::string access_token, bool enabled);

    // Account details, token refresh, usage events, version information.
    [[nodiscard]] static Result<AccountInfo> fetch_account_info(Client client, std::string base_url,
                                                                std::string access_token);
    // The same without the expiry test: a 401 is an ordinary failed status.
    [[nodiscard]] static Result<AccountInfo> fetch_account_info_after_refresh(Client client, std::string base_url,
                                                                              std::string access_token);
    [[nodiscard]] static Result<AuthResponse> request_token_refresh(Client client, std::string base_url,
                                                                    std::string refresh_token);
    [[nodiscard]] static Result<void> track_events(Client client, std::string base_url, nlohmann::json body);
    // One attempt of track_events with its own copies of the handle and body.
    [[nodiscard]] static Result<void> track_events_request(const Client& client, std::string base_url,
                                                           const nlohmann::json& body);
    [[nodiscard]] static Result<nlohmann::json> check_update(Client client, std::string base_url, std::string version);

    // The flows work on the process-wide API manager and the user's store.
    AuthClient();
    // For tests: another manager, store or Google seams.
    AuthClient(ApiManager api, CredentialStore& store, GoogleSignInOptions google = {});

    // Trades the refresh token for a new, stored pair; a refused refresh
    // token signs the user out (SessionExpired).
    [[nodiscard]] Result<AuthTokens> refresh_token(std::string refresh_token) const;
    // With one refresh when the access token has expired.
    [[nodiscard]] Result<AccountInfo> get_account_info() const;
    // The browser's consent page, the loopback redirect, the code exchange,
    // the back-end sign-in and the stored pair.
    [[nodiscard]] Result<AuthResponse> google_sign_in() const;

private:
    [[nodiscard]] static Result<AuthTokens> refresh_token_flow(AuthClient self, std::string refresh_token);
    [[nodiscard]] static Result<AccountInfo> get_account_info_flow(AuthClient self);
    [[nodiscard]] static Result<AuthResponse> google_sign_in_flow(AuthClient self);

    ApiManager api_;
    CredentialStore* store_;
    GoogleSignInOptions google_;
};

}  // namespace corvane_core::auth
