/*
 * Runs the account calls of AuthClient against a fake backend and checks both directions: the
 * request that was sent and the result made from the reply. Most tests walk a table. For each row
 * they clear the recorded requests, install the reply, run the coroutine to its end and then look
 * at the one request that arrived. The calls treat status, content type and an "error" field
 * differently, and the tables fix those differences. One test points the client at a closed port
 * to see a failure without any reply.
 */
#include "auth_fixture.hpp"

using namespace auth_test;
using corvane_core::auth::AuthClient;
using corvane_core::auth::AuthResponse;
using corvane_core::auth::to_json;

namespace {

const std::string kLogin = "/v2/mobile/auth/login";

class SignInCalls : public AuthTest {
protected:
    // The quotes in the password make the body check below prove that it is JSON-escaped.
    std::expected<AuthResponse, CoreError> login() {
        return rt.run(AuthClient::login(client(), base(), "u@corvane.test", "pw \"1\""));
    }
};

}  // namespace

TEST_F(SignInCalls, LoginStatusContentTypeAndBody) {
    // A 206 sets requires_2fa to true even if the body leaves it out, as the first row shows. An
    // "error" field turns a 206 into a failure, and a 401 without one falls back to "Login failed
    // (HTTP 401)". A 200 with "{}" still succeeds, as a record of nulls.
    const struct {
        Reply reply;
        const char* expected;  // the record written out, or the error's display text
        // Separate from the "Network error" prefix: an undecodable body has that prefix but is not
        // a network failure, whereas "domain unusable" is one. Code that needs the difference must
        // ask is_network_failure and not compare text.
        bool network_failure;
    } cases[] = {
        {{206, json_type(),
          R"({"access_token":"a","refresh_token":"r","attempts_remaining":4,"backup_attempts_remaining":9})"},
         R"({"access_token":null,"refresh_token":null,"error":null,"requires_2fa":true,"attempts_remaining":4,"backup_attempts_remaining":9})",
         false},
        {{206, json_type(), R"({"error":"Too many attempts","requires_2fa":true})"},
         "Authentication error: Too many attempts",
         false},
        {{206, json_type(), ""}, "Network error: error decoding response body", false},
        {{401, json_type(), R"({"error":"Wrong password"})"}, "Authentication error: Wrong password", false},
        {{401, json_type(), "{}"}, "Authentication error: Login failed (HTTP 401)", false},
        {{401, "text/plain", "Unauthorized"}, "Network error: error decoding response body", false},
        {{403, "text/html; charset=utf-8", "<html>blocked</html>"}, "Network error: domain unusable: HTTP 403", true},
        {{502, "", "bad gateway"}, "Network error: domain unusable: HTTP 502", true},
        {{200, json_type(), "{}"},
         R"({"access_token":null,"refresh_token":null,"error":null,"requires_2fa":null,"attempts_remaining":null,"backup_attempts_remaining":null})",
         false},
        {{200, json_type(), R"({"access_token":"a","refresh_token":"r","requires_2fa":false})"},
         R"({"access_token":"a","refresh_token":"r","error":null,"requires_2fa":false,"attempts_remaining":null,"backup_attempts_remaining":null})",
         false},
    };
    for (const auto& c : cases) {
        // Without this the requests of earlier rows would still be recorded, and the check for a
        // single request would fail from the second row on.
        backend.clear_requests();
        backend.on(H0, "POST", kLogin, c.reply);
        auto r = login();
        const std::string got = r ? to_json(*r) : r.error().fmt();
        EXPECT_EQ(got, c.expected) << c.reply.status << " " << c.reply.body;
        // The error exists only on failure; reading it from a successful result would be
        // undefined.
        if (!r) {
            EXPECT_EQ(corvane_core::is_network_failure(r.error()), c.network_failure) << got;
        }
        // One request, never a retry of its own.
        const auto sent = only_request();
        EXPECT_EQ(sent.target, kLogin);
        EXPECT_EQ(sent.body, R"({"email":"u@corvane.test","password":"pw \"1\""})");
        EXPECT_EQ(sent.header("Content-Type"), "application/json");
        // Login happens before there is a token, so no Authorization header may be sent.
        EXPECT_FALSE(sent.header("Authorization"));
    }
}

TEST_F(SignInCalls, NoAnswerIsANetworkFailureAndNotRetried) {
    ApiManager::Options options;
    auto transport = core_test::transport_for(backend);
    // Sends connections for H0 to a port where nothing listens. The URL keeps its host name, which
    // is why the error text below still names H0.
    transport.connect_to[0] = fake_backend::FakeBackend::connect_to_entry(H0, fake_backend::closed_loopback_port());
    options.transport = transport;
    options.cache_path = std::optional<std::filesystem::path>();
    auto refused = ApiManager::create(std::move(options));
    // Uses the client of the manager built here, not the fixture's client(), which would reach the
    // working backend.
    auto r = rt.run(AuthClient::login(refused.client(), base(), "u@corvane.test", "pw"));
    ASSERT_FALSE(r);
    // Only the start of the message is fixed; the failing value is printed to help when it
    // differs.
    EXPECT_TRUE(r.error().fmt().starts_with("Network error: error sending request for url (https://" + H0))
        << r.error().fmt();
    EXPECT_TRUE(corvane_core::is_network_failure(r.error()));
    // Shows that no further attempt got to the fake backend by another route.
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(SignInCalls, SecondFactorBackupCodeGoogleAndRegistration) {
    // These calls share the record but not their rules. A 206 from the second-factor check leaves
    // requires_2fa null, unlike login. Registration ignores the status, so a 500 with "{}"
    // succeeds, and it fails only on an "error" field or an undecodable body. For the Google call
    // an "error" wins even over a 200 that carries an access token.
    const struct {
        std::string path;
        Reply reply;
        // The methods take different arguments, so each row wraps its call in a function of the
        // client alone. It returns an awaitable, and nothing is sent until rt.run drives it.
        std::function<asio::awaitable<std::expected<AuthResponse, CoreError>>(AuthClient::Client)> call;
        const char* body;
        const char* expected;
    } cases[] = {
        {"/v2/mobile/auth/verify-login-2fa",
         {206, json_type(), "{}"},
         [](AuthClient::Client c) { return AuthClient::verify_login_2fa(c, AuthTest::base(), "u@x.test", "012345"); },
         R"({"email":"u@x.test","token":"012345"})",
         R"({"access_token":null,"refresh_token":null,"error":null,"requires_2fa":null,"attempts_remaining":null,"backup_attempts_remaining":null})"},
        {"/v2/mobile/auth/verify-login-2fa",
         {400, json_type(), R"({"attempts_remaining":2})"},
         [](AuthClient::Client c) { return AuthClient::verify_login_2fa(c, AuthTest::base(), "u@x.test", "1"); },
         R"({"email":"u@x.test","token":"1"})",
         "Authentication error: 2FA verification failed (HTTP 400)"},
        {"/v2/mobile/auth/verify-backup-code",
         {401, json_type(), "{}"},
         [](AuthClient::Client c) { return AuthClient::verify_backup_code(c, AuthTest::base(), "u@x.test", "bk-1"); },
         R"({"code":"bk-1","email":"u@x.test"})",
         "Authentication error: Backup code failed (HTTP 401)"},
        {"/v2/mobile/auth/verify-backup-code",
         {200, json_type(), R"({"access_token":"a","refresh_token":"r"})"},
         [](AuthClient::Client c) { return AuthClient::verify_backup_code(c, AuthTest::base(), "u@x.test", "bk-1"); },
         R"({"code":"bk-1","email":"u@x.test"})",
         R"({"access_token":"a","refresh_token":"r","error":null,"requires_2fa":null,"attempts_remaining":null,"backup_attempts_remaining":null})"},
        {"/v2/mobile/auth/google",
         {500, json_type(), "{}"},
         [](AuthClient::Client c) { return AuthClient::google_backend_login(c, AuthTest::base(), "g-token"); },
         R"({"access_token":"g-token"})",
         "Authentication error: Google login failed (HTTP 500)"},
        {"/v2/mobile/auth/google",
         {200, json_type(), R"({"error":"Account disabled","access_token":"a"})"},
         [](AuthClient::Client c) { return AuthClient::google_backend_login(c, AuthTest::base(), "g-token"); },
         R"({"access_token":"g-token"})",
         "Authentication error: Account disabled"},
        {"/v2/mobile/auth/register",
         {500, json_type(), "{}"},
         [](AuthClient::Client c) { return AuthClient::register_account(c, AuthTest::base(), "n@x.test", "pw"); },
         R"({"email":"n@x.test","password":"pw"})",
         R"({"access_token":null,"refresh_token":null,"error":null,"requires_2fa":null,"attempts_remaining":null,"backup_attempts_remaining":null})"},
        {"/v2/mobile/auth/register",
         {200, json_type(), R"({"error":"Email already registered"})"},
         [](AuthClient::Client c) { return AuthClient::register_account(c, AuthTest::base(), "n@x.test", "pw"); },
         R"({"email":"n@x.test","password":"pw"})",
         "Authentication error: Email already registered"},
        {"/v2/mobile/auth/register",
         {400, "text/plain", "bad"},
         [](AuthClient::Client c) { return AuthClient::register_account(c, AuthTest::base(), "n@x.test", "pw"); },
         R"({"email":"n@x.test","password":"pw"})",
         "Network error: error decoding response body"},
    };
    for (const auto& c : cases) {
        backend.clear_requests();
        backend.on(H0, "POST", c.path, c.reply);
        auto r = rt.run(c.call(client()));
        EXPECT_EQ(r ? to_json(*r) : r.error().fmt(), c.expected) << c.path << " " << c.reply.status;
        const auto sent = only_request();
        EXPECT_EQ(sent.target, c.path);
        // The body is compared as text, so the order of keys matters as well: "code" comes before
        // "email" for a backup code.
        EXPECT_EQ(sent.body, c.body);
        EXPECT_EQ(sent.header("Content-Type"), "application/json");
    }
}

TEST_F(SignInCalls, LogoutSucceedsWhateverTheStatusOnceTheDomainIsUsable) {
    // A 401 or 500 still counts as logged out, and the reply's "error" text is ignored. Only the
    // 451 HTML page fails, because there the domain itself is judged unusable.
    const struct {
        Reply reply;
        bool ok;
    } cases[] = {
        {{204, "", ""}, true},
        {{401, json_type(), R"({"error":"expired"})"}, true},
        {{500, "text/plain", "oops"}, true},
        {{451, "text/html", "<html>blocked</html>"}, false},
    };
    for (const auto& c : cases) {
        backend.clear_requests();
        backend.on(H0, "POST", "/v2/mobile/auth/logout", c.reply);
        auto r = rt.run(AuthClient::logout(client(), base(), "acc-1"));
        EXPECT_EQ(r.has_value(), c.ok) << c.reply.status;
        const auto sent = only_request();
        EXPECT_EQ(sent.header("Authorization"), "Bearer acc-1");
        // Logout identifies the session by the bearer token alone, so it sends an empty body and,
        // as checked next, no Content-Type.
        EXPECT_EQ(sent.body, "");
        EXPECT_FALSE(sent.header("Content-Type"));
    }
}

TEST_F(SignInCalls, ResendConfirmationEmail) {
    const std::string path = "/v2/auth/resend-confirmation-email";
    // The result here is a plain JSON value, not a record. A 200 succeeds even if its body is not
    // JSON, giving null, and an "error" key in it is returned as data. On a 400 or 429 the "error"
    // text is used only if it is a string inside an object; 5, an array or plain text gives the
    // general message.
    const struct {
        Reply reply;
        const char* expected;  // the value as JSON, or the error's display text
    } cases[] = {
        {{200, "text/html", "<html>sent</html>"}, "null"},
        {{200, json_type(), R"({"error":"odd","message":"sent"})"}, R"({"error":"odd","message":"sent"})"},
        {{400, json_type(), R"({"error":"Already confirmed"})"}, "VPN error: Already confirmed"},
        {{400, json_type(), R"({"error":5})"}, "VPN error: Could not send the email"},
        {{400, "text/plain", "no"}, "VPN error: Could not send the email"},
        {{429, json_type(), R"(["error"])"}, "VPN error: Could not send the email"},
    };
    for (const auto& c : cases) {
        backend.clear_requests();
        backend.on(H0, "POST", path, c.reply);
        auto r = rt.run(AuthClient::resend_confirmation_email(client(), base(), "u@x.test"));
        // dump() writes the value back as JSON text, so the null value shows as "null" and can
        // share a column with the error texts.
        EXPECT_EQ(r ? r->dump() : r.error().fmt(), c.expected) << c.reply.body;
        EXPECT_EQ(only_request().body, R"({"email":"u@x.test"})");
    }
}
