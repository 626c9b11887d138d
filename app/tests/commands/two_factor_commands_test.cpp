// The second sign-in step and the second factor's set-up.

#include "support/app_fixture.hpp"

using namespace app_test;
using nlohmann::json;

namespace {

// Adds nothing to AppTest. The type groups these tests under their own name, while the back end,
// the stored session and the ok and err helpers come from the base.
class TwoFactor : public AppTest {};

TEST_F(TwoFactor, TheSecondStepKeepsTheSessionLikeASignIn) {
    // A 206 rather than a 200, so the test also shows that the command does not insist on one
    // exact success status.
    backend.on(H0, "POST", "/v2/mobile/auth/verify-login-2fa",
               Reply{206, json_type(), R"({"access_token":"acc-2","refresh_token":"ref-2"})"});
    // The caller gets masked tokens while the store, checked next, must hold the real one, since
    // later bearer headers are built from it.
    EXPECT_TRUE(ok("verify_login_2fa", json{{"email", "u@corvane.example"}, {"token", " 123456 "}})
                    .starts_with(R"({"access_token":"<token>","refresh_token":"<token>",)"));
    EXPECT_EQ(stored()->access_token, "acc-2");
    // The code goes out with its surrounding spaces: the command does not trim it.
    EXPECT_EQ(json::parse(backend.requests().at(0).body),
              json::parse(R"({"email":"u@corvane.example","token":" 123456 "})"));
}

TEST_F(TwoFactor, TriesLeftArePassedOnWithoutASession) {
    // A session stored beforehand makes an overwrite visible when the answer carries no tokens.
    sign_in_as("kept", "kept-r");
    backend.on(H0, "POST", "/v2/mobile/auth/verify-backup-code",
               Reply{200, json_type(), R"({"backup_attempts_remaining":2})"});
    EXPECT_EQ(ok("verify_backup_code", json{{"email", "u@corvane.example"}, {"code", "abcd-efgh"}}),
              R"({"access_token":null,"refresh_token":null,"error":null,"requires_2fa":null,)"
              R"("attempts_remaining":null,"backup_attempts_remaining":2})");
    EXPECT_EQ(stored()->access_token, "kept");
    // The status decides, not the body: a 400 that carries tokens must still fail and leave the
    // stored session as it was.
    backend.on(H0, "POST", "/v2/mobile/auth/verify-backup-code",
               Reply{400, json_type(), R"({"access_token":"a","refresh_token":"r"})"});
    EXPECT_EQ(err("verify_backup_code", json{{"email", "u@corvane.example"}, {"code", "x"}}),
              "Authentication error: Backup code failed (HTTP 400)");
    EXPECT_EQ(stored()->access_token, "kept");
}

TEST_F(TwoFactor, SetUpCommandsNeedASessionAndSendNothingWithout) {
    for (auto command : {"enable_2fa", "disable_2fa"}) EXPECT_EQ(err(command), "Authentication error: Not logged in");
    EXPECT_EQ(err("verify_2fa", json{{"token", "1"}}), "Authentication error: Not logged in");
    // Counted after all three commands, so the check for a session has to come before any request.
    EXPECT_EQ(backend.requests().size(), 0u);
}

TEST_F(TwoFactor, SetUpAnswersAndTheBearer) {
    sign_in_as("acc-set", "ref-set");
    backend.on(H0, "POST", "/v2/mobile/auth/enable-2fa", Reply{200, json_type(), R"({"qrCode":"data:image/png;x"})"});
    EXPECT_EQ(ok("enable_2fa"), R"({"qrCode":"data:image/png;x","secret":null,"error":null})");
    EXPECT_EQ(backend.requests().at(0).header("Authorization"), "Bearer acc-set");

    backend.on(H0, "POST", "/v2/mobile/auth/verify-2fa", Reply{200, json_type(), R"({"backup_codes":[]})"});
    // An empty list from the server stays [], whereas the absent message and error become null.
    EXPECT_EQ(ok("verify_2fa", json{{"token", "654321"}}), R"({"message":null,"backup_codes":[],"error":null})");
    // Index 1 holds because enable_2fa sent exactly one request; a retry there would shift it.
    EXPECT_EQ(json::parse(backend.requests().at(1).body), json::parse(R"({"token":"654321"})"));

    backend.on(H0, "POST", "/v2/mobile/auth/disable-2fa", Reply{200, json_type(), "{}"});
    EXPECT_EQ(ok("disable_2fa"), R"({"message":null,"error":null})");

    // A refused access token is not refreshed here.
    backend.on(H0, "POST", "/v2/mobile/auth/enable-2fa", Reply{401, json_type(), "{}"});
    EXPECT_EQ(err("enable_2fa"), "Network error: The server did not apply the change");
    EXPECT_EQ(count("POST", "/v2/mobile/auth/token/refresh"), 0u);
    EXPECT_EQ(stored()->access_token, "acc-set");
}

}  // namespace
