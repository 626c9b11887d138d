// Sign-in, registration and the session test through the dispatcher.

#include "support/app_fixture.hpp"

using namespace app_test;
using nlohmann::json;

namespace {

const std::string kLogin = "/v2/mobile/auth/login";
const std::string kRegister = "/v2/mobile/auth/register";
const json kCredentials = {{"email", "user@corvane.example"}, {"password", "pw-SENTINEL-7781"}};

class SignIn : public AppTest {};

TEST_F(SignIn, TheAnswerHidesTheTokensThatTheStoreKeeps) {
    backend.on(H0, "POST", kLogin,
               Reply{200, json_type(), R"({"access_token":"acc-SENTINEL-1","refresh_token":"ref-SENTINEL-2"})"});
    EXPECT_EQ(ok("login", kCredentials),
              R"({"access_token":"<token>","refresh_token":"<token>","error":null,"requires_2fa":null,)"
              R"("attempts_remaining":null,"backup_attempts_remaining":null})");
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->access_token, "acc-SENTINEL-1");
    EXPECT_EQ(stored()->refresh_token, "ref-SENTINEL-2");
    EXPECT_EQ(ok("get_auth_status"), "true");
    const auto request = backend.requests().at(0);
    EXPECT_EQ(json::parse(request.body), kCredentials);  // passed on as received
    const std::string logged = log.all();
    for (auto secret : {"SENTINEL-1", "SENTINEL-2", "SENTINEL-7781"}) EXPECT_EQ(logged.find(secret), std::string::npos);
}

TEST_F(SignIn, TwoFactorNeededGivesNullTokensAndKeepsTheEarlierSession) {
    sign_in_as("old-access", "old-refresh");
    backend.on(H0, "POST", kLogin,
               Reply{206, json_type(), R"({"access_token":"x","refresh_token":"y","attempts_remaining":4})"});
    EXPECT_EQ(ok("login", kCredentials),
              R"({"access_token":null,"refresh_token":null,"error":null,"requires_2fa":true,)"
              R"("attempts_remaining":4,"backup_attempts_remaining":null})");
    EXPECT_EQ(stored()->access_token, "old-access");
}

TEST_F(SignIn, AnAnswerWithOneTokenIsPassedOnAndNothingStored) {
    backend.on(H0, "POST", kLogin, Reply{200, json_type(), R"({"access_token":""})"});
    // An empty token stays empty in the answer.
    EXPECT_TRUE(ok("login", kCredentials).starts_with(R"({"access_token":"","refresh_token":null,)"));
    EXPECT_FALSE(stored());
    EXPECT_EQ(ok("get_auth_status"), "false");
}

TEST_F(SignIn, FailureTexts) {
    backend.on(H0, "POST", kLogin, Reply{200, json_type(), R"({"error":""})"});
    EXPECT_EQ(err("login", kCredentials), "Authentication error: ");
    backend.on(H0, "POST", kLogin, Reply{401, json_type(), R"({})"});
    EXPECT_EQ(err("login", kCredentials), "Authentication error: Login failed (HTTP 401)");
    // Registration does not test the status.
    backend.on(H0, "POST", kRegister, Reply{409, json_type(), R"({"unrelated":1})"});
    EXPECT_EQ(ok("register", kCredentials),
              R"({"access_token":null,"refresh_token":null,"error":null,"requires_2fa":null,)"
              R"("attempts_remaining":null,"backup_attempts_remaining":null})");
    EXPECT_FALSE(stored());
}

TEST_F(SignIn, AStoreThatRefusesTheSessionFailsTheSignIn) {
    backend.on(H0, "POST", kRegister, Reply{200, json_type(), R"({"access_token":"a","refresh_token":"r"})"});
    store.fail_writes(5);  // ERROR_ACCESS_DENIED
    const std::string text = err("register", kCredentials);
    EXPECT_TRUE(text.starts_with("Storage error: Failed to save tokens: ")) << text;
}

TEST_F(SignIn, ANetworkFailureMovesToTheNextDomainOnce) {
    use_two_domains();
    backend.on(H0, "POST", kLogin, Reply{502, "text/html", "<html>bad gateway</html>"});
    backend.on(H0, "GET", "/v2/user/healthcheck", Reply{502, "text/html", "<html></html>"});
    backend.on(H1, "POST", kLogin, Reply{200, json_type(), R"({"access_token":"a","refresh_token":"r"})"});
    // Below the fail-over threshold the same domain is asked again.
    EXPECT_EQ(err("login", kCredentials), "Network error: domain unusable: HTTP 502");
    EXPECT_EQ(backend.count(H0, "POST", kLogin), 2u);
    EXPECT_EQ(backend.count(H1, "POST", kLogin), 0u);
}

TEST_F(SignIn, TheSessionTestReadsTheStoreOnly) {
    platform::credential_store::GenericCredential damaged;
    damaged.target_name = std::string(corvane_core::auth::kTokenTargetName);
    damaged.user_name = std::string(corvane_core::auth::kTokenUserName);
    damaged.blob = std::string("n\0o\0", 4);  // "no" in UTF-16: not the token JSON
    store.put(damaged);
    EXPECT_EQ(ok("get_auth_status"), "false");
    sign_in_as("a", "r");
    EXPECT_EQ(ok("get_auth_status"), "true");
    EXPECT_EQ(backend.requests().size(), 0u);
}

}  // namespace
