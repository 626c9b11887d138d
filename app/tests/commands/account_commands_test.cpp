// Account details, the alert e-mail setting and the confirmation e-mail.

#include "support/app_fixture.hpp"

using namespace app_test;
using nlohmann::json;

namespace {

const std::string kMe = "/v2/mobile/auth/me";
const std::string kRefresh = "/v2/mobile/auth/token/refresh";

class Account : public AppTest {};

TEST_F(Account, DetailsAfterOneRefresh) {
    sign_in_as("expired", "ref-1");
    backend.on_sequence(H0, "GET", kMe,
                        {Reply{401, json_type(), "{}"},
                         Reply{200, json_type(), R"({"email":"u@corvane.example","firstname":"Ada","confirmed":1})"}});
    backend.on(H0, "POST", kRefresh, Reply{200, json_type(), R"({"access_token":"fresh","refresh_token":"ref-2"})"});
    EXPECT_EQ(ok("get_account_info"),
              R"({"email":"u@corvane.example","first_name":null,"last_name":null,"firstname":"Ada","lastname":null,)"
              R"("email_verified":null,"confirmed":1,"registered_on":null,"is_2fa_enabled":null,"alert_email":null})");
    EXPECT_EQ(stored()->access_token, "fresh");
    EXPECT_EQ(backend.requests().back().header("Authorization"), "Bearer fresh");
}

TEST_F(Account, ARefusedRefreshSignsOut) {
    sign_in_as("expired", "ref-1");
    backend.on(H0, "GET", kMe, Reply{401, json_type(), "{}"});
    backend.on(H0, "POST", kRefresh, Reply{401, json_type(), "{}"});
    EXPECT_EQ(err("get_account_info"), "SESSION_EXPIRED: Your session has expired. Please sign in again.");
    EXPECT_EQ(ok("get_auth_status"), "false");
}

TEST_F(Account, WithoutASessionNothingIsSent) {
    EXPECT_EQ(err("get_account_info"), "Authentication error: Not logged in");
    EXPECT_EQ(err("update_alert_email", json{{"enabled", false}}), "Authentication error: Not logged in");
    EXPECT_EQ(backend.requests().size(), 0u);
}

TEST_F(Account, AlertEmailSendsTheBooleanItGot) {
    sign_in_as("acc", "ref");
    backend.on(H0, "PUT", "/v2/mobile/auth/update-alert-email", Reply{200, json_type(), "{}"});
    EXPECT_EQ(ok("update_alert_email", json{{"enabled", false}}), R"({"message":null,"error":null})");
    EXPECT_EQ(json::parse(backend.requests().at(0).body), json::parse(R"({"enabled":false})"));
}

TEST_F(Account, ConfirmationEmailAnswers) {
    const std::string path = "/v2/auth/resend-confirmation-email";
    backend.on(H0, "POST", path, Reply{200, json_type(), R"({"z":1,"a":{"y":true,"b":null}})"});
    EXPECT_EQ(ok("resend_confirmation_email", json{{"email", "u@corvane.example"}}),
              R"({"a":{"b":null,"y":true},"z":1})");
    backend.on(H0, "POST", path, Reply{200, "text/plain", "sent"});
    EXPECT_EQ(ok("resend_confirmation_email", json{{"email", "u@corvane.example"}}), "null");
    backend.on(H0, "POST", path, Reply{400, json_type(), R"({"error":7})"});
    EXPECT_EQ(err("resend_confirmation_email", json{{"email", "u@corvane.example"}}),
              "VPN error: Could not send the email");
    backend.on(H0, "POST", path, Reply{400, json_type(), R"({"error":""})"});
    EXPECT_EQ(err("resend_confirmation_email", json{{"email", "u@corvane.example"}}), "VPN error: ");
}

}  // namespace
