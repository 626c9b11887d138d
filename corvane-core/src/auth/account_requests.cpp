// The single requests of the account API: one request each, no retry.

#include "api_manager/triage.hpp"
#include "api_manager/url.hpp"
#include "auth/auth_client.hpp"
#include "auth/json_value.hpp"
#include "common/json/writer.hpp"

#include <fmt/format.h>

#include <utility>

namespace corvane_core::auth {
namespace {

namespace json = corvane_common::json;
using Client = AuthClient::Client;

constexpr std::string_view kLoginPath = "/v2/mobile/auth/login";
constexpr std::string_view kRegisterPath = "/v2/mobile/auth/register";
constexpr std::string_view kVerifyLogin2faPath = "/v2/mobile/auth/verify-login-2fa";
constexpr std::string_view kVerifyBackupCodePath = "/v2/mobile/auth/verify-backup-code";
constexpr std::string_view kGoogleLoginPath = "/v2/mobile/auth/google";
constexpr std::string_view kLogoutPath = "/v2/mobile/auth/logout";
constexpr std::string_view kResendConfirmationPath = "/v2/auth/resend-confirmation-email";
constexpr std::string_view kEnable2faPath = "/v2/mobile/auth/enable-2fa";
constexpr std::string_view kVerify2faPath = "/v2/mobile/auth/verify-2fa";
constexpr std::string_view kDisable2faPath = "/v2/mobile/auth/disable-2fa";
constexpr std::string_view kUpdateAlertEmailPath = "/v2/mobile/auth/update-alert-email";
constexpr std::string_view kMePath = "/v2/mobile/auth/me";
constexpr std::string_view kTokenRefreshPath = "/v2/mobile/auth/token/refresh";
constexpr std::string_view kEventsPath = "/v2/analytics/events";
constexpr std::string_view kPlatformWord = "windows";  // the back end's contract, whatever the host

constexpr std::string_view kNotApplied = "The server did not apply the change";
constexpr std::string_view kEmailNotSent = "Could not send the email";

struct Member {
    std::string_view name;
    std::string_view value;
};

// Members are given in alphabetical order by the callers.
[[nodiscard]] std::string json_body(std::initializer_list<Member> members) {
    json::Writer w;
    w.begin_object();
    for (const auto& m : members) w.member(m.name, m.value);
    w.end_object();
    return w.take();
}

[[nodiscard]] http::Request request(std::string method, std::string url,
                                    std::optional<std::string_view> bearer = std::nullopt,
                                    std::optional<std::string> body = std::nullopt) {
    http::Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    if (bearer) r.headers.emplace_back("Authorization", fmt::format("Bearer {}", *bearer));
    if (body) {
        r.headers.emplace_back("Content-Type", "application/json");
        r.body = std::move(body);
    }
    return r;
}

std::string url_of(std::string_view base_url, std::string_view path) { return fmt::format("{}{}", base_url, path); }

// Sends the request; an answer that arrived is judged by the triage first.
[[nodiscard]] asio::awaitable<std::expected<http::Response, CoreError>> send(Client client, http::Request req) {
    auto answer = co_await client->send(std::move(req));
    if (!answer) co_return std::unexpected(CoreError::Network{std::move(answer.error())});
    if (auto usable = check_domain_usable(*answer); !usable) co_return std::unexpected(std::move(usable.error()));
    co_return std::move(*answer);
}

struct StatusAndRecord {
    uint16_t status = 0;
    AuthResponse record;
};

// The part every sign-in answer shares: the body decoded whatever the
// status, and a filled `error` a refusal whatever the status.
[[nodiscard]] asio::awaitable<std::expected<StatusAndRecord, CoreError>> sign_in_answer(Client client,
                                                                                        http::Request req) {
    auto answer = co_await send(std::move(client), std::move(req));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const uint16_t status = answer->status;
    auto record = read_json_auth_response(std::move(*answer));
    if (!record) co_return std::unexpected(CoreError::Network{std::move(record.error())});
    if (record->error) co_return std::unexpected(CoreError::Auth{*record->error});
    co_return StatusAndRecord{status, std::move(*record)};
}

// Verify, backup code and Google: a refused status without `error` gets
// the operation's own text.
[[nodiscard]] asio::awaitable<std::expected<AuthResponse, CoreError>> checked_sign_in(Client client, http::Request req,
                                                                                      std::string_view refused) {
    auto answer = co_await sign_in_answer(std::move(client), std::move(req));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (answer->status >= 400)
        co_return std::unexpected(CoreError::Auth{fmt::format("{} (HTTP {})", refused, answer->status)});
    co_return std::move(answer->record);
}

// The rule of the settings changes: `error` refuses whatever the status; a
// status outside 2xx without it did not apply the change.
template <class Record, class Reader>
[[nodiscard]] asio::awaitable<std::expected<Record, CoreError>> settings_change(Client client, http::Request req,
                                                                                Reader reader) {
    auto answer = co_await send(std::move(client), std::move(req));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const bool applied = answer->status >= 200 && answer->status <= 299;
    auto record = reader(std::move(*answer));
    if (!record) co_return std::unexpected(CoreError::Network{std::move(record.error())});
    if (record->error) co_return std::unexpected(CoreError::Auth{*record->error});
    if (!applied) co_return std::unexpected(CoreError::Network{std::string(kNotApplied)});
    co_return std::move(*record);
}

[[nodiscard]] asio::awaitable<std::expected<AccountInfo, CoreError>> account_info(Client client, std::string base_url,
                                                                                  std::string access_token,
                                                                                  bool expiry_test) {
    auto answer = co_await send(std::move(client), request("GET", url_of(base_url, kMePath), access_token));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const uint16_t status = answer->status;
    if (expiry_test && status == 401) co_return std::unexpected(CoreError::Auth{"Token expired"});
    if (status < 200 || status > 299)
        co_return std::unexpected(CoreError::Network{fmt::format("The server answered HTTP {}", status)});
    auto record = read_json_account_info(std::move(*answer));
    if (!record) co_return std::unexpected(CoreError::Network{std::move(record.error())});
    co_return std::move(*record);
}

// The whole body as one JSON value; the failure is the reader's text.
[[nodiscard]] std::expected<nlohmann::json, std::string> json_value_of(http::Response answer) {
    if (!answer.body) return std::unexpected(std::move(answer.body.error()));
    auto value = parse_json_value(*answer.body);
    if (!value) return std::unexpected(std::string(kDecodeFailure));
    return value;
}

}  // namespace

AuthClient::Result<AuthResponse> AuthClient::login(Client client, std::string base_url, std::string email,
                                                   std::string password) {
    auto body = json_body({{"email", email}, {"password", password}});
    auto answer = co_await sign_in_answer(std::move(client),
                                          request("POST", url_of(base_url, kLoginPath), std::nullopt, std::move(body)));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (answer->status == 206) {
        // The account asks for a second factor: tokens in this answer are not to be used.
        AuthResponse needs_code;
        needs_code.requires_2fa = true;
        needs_code.attempts_remaining = answer->record.attempts_remaining;
        needs_code.backup_attempts_remaining = answer->record.backup_attempts_remaining;
        co_return needs_code;
    }
    if (answer->status >= 400)
        co_return std::unexpected(CoreError::Auth{fmt::format("Login failed (HTTP {})", answer->status)});
    co_return std::move(answer->record);
}

AuthClient::Result<AuthResponse> AuthClient::register_account(Client client, std::string base_url, std::string email,
                                                              std::string password) {
    auto body = json_body({{"email", email}, {"password", password}});
    // A refused registration comes as `error`; the status is not looked at.
    auto answer = co_await sign_in_answer(
        std::move(client), request("POST", url_of(base_url, kRegisterPath), std::nullopt, std::move(body)));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return std::move(answer->record);
}

AuthClient::Result<AuthResponse> AuthClient::verify_login_2fa(Client client, std::string base_url, std::string email,
                                                              std::string code) {
    auto body = json_body({{"email", email}, {"token", code}});
    co_return co_await checked_sign_in(
        std::move(client), request("POST", url_of(base_url, kVerifyLogin2faPath), std::nullopt, std::move(body)),
        "2FA verification failed");
}

AuthClient::Result<AuthResponse> AuthClient::verify_backup_code(Client client, std::string base_url, std::string email,
                                                                std::string backup_code) {
    auto body = json_body({{"code", backup_code}, {"email", email}});
    co_return co_await checked_sign_in(
        std::move(client), request("POST", url_of(base_url, kVerifyBackupCodePath), std::nullopt, std::move(body)),
        "Backup code failed");
}

AuthClient::Result<AuthResponse> AuthClient::google_backend_login(Client client, std::string base_url,
                                                                  std::string google_access_token) {
    auto body = json_body({{"access_token", google_access_token}});
    co_return co_await checked_sign_in(
        std::move(client), request("POST", url_of(base_url, kGoogleLoginPath), std::nullopt, std::move(body)),
        "Google login failed");
}

AuthClient::Result<void> AuthClient::logout(Client client, std::string base_url, std::string access_token) {
    auto answer = co_await send(std::move(client), request("POST", url_of(base_url, kLogoutPath), access_token));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return std::expected<void, CoreError>();
}

AuthClient::Result<nlohmann::json> AuthClient::resend_confirmation_email(Client client, std::string base_url,
                                                                         std::string email) {
    auto body = json_body({{"email", email}});
    auto answer = co_await send(
        std::move(client), request("POST", url_of(base_url, kResendConfirmationPath), std::nullopt, std::move(body)));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const bool sent = answer->status >= 200 && answer->status <= 299;
    // A body that is not JSON is taken as null, not reported.
    nlohmann::json value = json_value_of(std::move(*answer)).value_or(nlohmann::json());
    if (sent) co_return value;
    if (value.is_object()) {
        if (auto it = value.find("error"); it != value.end() && it->is_string())
            co_return std::unexpected(CoreError::Vpn{it->get<std::string>()});
    }
    co_return std::unexpected(CoreError::Vpn{std::string(kEmailNotSent)});
}

AuthClient::Result<Enable2FAResponse> AuthClient::enable_2fa(Client client, std::string base_url,
                                                             std::string access_token) {
    co_return co_await settings_change<Enable2FAResponse>(
        std::move(client), request("POST", url_of(base_url, kEnable2faPath), access_token),
        read_json_enable_2fa_response);
}

AuthClient::Result<Verify2FAResponse> AuthClient::verify_2fa(Client client, std::string base_url,
                                                             std::string access_token, std::string code) {
    auto body = json_body({{"token", code}});
    co_return co_await settings_change<Verify2FAResponse>(
        std::move(client), request("POST", url_of(base_url, kVerify2faPath), access_token, std::move(body)),
        read_json_verify_2fa_response);
}

AuthClient::Result<ApiMessageResponse> AuthClient::disable_2fa(Client client, std::string base_url,
                                                               std::string access_token) {
    co_return co_await settings_change<ApiMessageResponse>(
        std::move(client), request("POST", url_of(base_url, kDisable2faPath), access_token), read_json_api_message);
}

AuthClient::Result<ApiMessageResponse> AuthClient::update_alert_email(Client client, std::string base_url,
                                                                      std::string access_token, bool enabled) {
    json::Writer w;
    w.begin_object().member("enabled", enabled).end_object();
    co_return co_await settings_change<ApiMessageResponse>(
        std::move(client), request("PUT", url_of(base_url, kUpdateAlertEmailPath), access_token, w.take()),
        read_json_api_message);
}

AuthClient::Result<AccountInfo> AuthClient::fetch_account_info(Client client, std::string base_url,
                                                               std::string access_token) {
    co_return co_await account_info(std::move(client), std::move(base_url), std::move(access_token), true);
}

AuthClient::Result<AccountInfo> AuthClient::fetch_account_info_after_refresh(Client client, std::string base_url,
                                                                             std::string access_token) {
    co_return co_await account_info(std::move(client), std::move(base_url), std::move(access_token), false);
}

AuthClient::Result<AuthResponse> AuthClient::request_token_refresh(Client client, std::string base_url,
                                                                   std::string refresh_token) {
    auto answer = co_await send(std::move(client), request("POST", url_of(base_url, kTokenRefreshPath), refresh_token));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const uint16_t status = answer->status;
    // A proxy's or portal's 401 page signs nobody out: only the back end's
    // own JSON refusal does.
    if ((status == 401 || status == 422) && is_json_answer(*answer))
        co_return std::unexpected(CoreError::SessionExpired{});
    if (status < 200 || status > 299)
        co_return std::unexpected(CoreError::Network{fmt::format("token refresh answered HTTP {}", status)});
    auto record = read_json_auth_response(std::move(*answer));
    if (!record) co_return std::unexpected(CoreError::Network{std::move(record.error())});
    co_return std::move(*record);
}

AuthClient::Result<void> AuthClient::track_events(Client client, std::string base_url, nlohmann::json body) {
    http::Request req = request("POST", url_of(base_url, kEventsPath), std::nullopt, compact_sorted_json(body));
    auto answer = co_await send(std::move(client), std::move(req));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return std::expected<void, CoreError>();
}

AuthClient::Result<void> AuthClient::track_events_request(const Client& client, std::string base_url,
                                                          const nlohmann::json& body) {
    return track_events(client, std::move(base_url), body);
}

AuthClient::Result<nlohmann::json> AuthClient::check_update(Client client, std::string base_url, std::string version) {
    std::string address =
        fmt::format("{}/v2/version/{}/info?v={}", base_url, kPlatformWord, url::form_urlencode(version));
    auto answer = co_await send(std::move(client), request("GET", std::move(address)));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto value = json_value_of(std::move(*answer));
    if (!value) co_return std::unexpected(CoreError::Network{std::move(value.error())});
    co_return std::move(*value);
}

}  // namespace corvane_core::auth
