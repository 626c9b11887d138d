/*
 * Checks the four two-factor and alert settings calls: what each one sends and how its answer
 * becomes a record or an error. The access token is passed in directly. Each result is flattened
 * to one string, JSON for a record or the formatted text for an error, and compared with the
 * expected text.
 */
#include "auth_fixture.hpp"

using namespace auth_test;
using corvane_core::auth::AuthClient;
using corvane_core::auth::to_json;

namespace {

class TwoFactorCalls : public AuthTest {
protected:
    // Any of the four, written out the same way.
    template <class Awaitable>
    std::string outcome(Awaitable call) {
        // One string for both outcomes lets a table keep records and errors in the same column.
        auto r = rt.run(std::move(call));
        return r ? to_json(*r) : r.error().fmt();
    }
};

}  // namespace

TEST_F(TwoFactorCalls, OneAnswerRuleForAllFour) {
    const std::string path = "/v2/mobile/auth/disable-2fa";
    // The rows show the order of the rules. A body that does not decode is reported as such, even
    // for a 204; a decoded error member gives its own text; a failing status without one gives the
    // general message. A 401 is no exception here and starts no refresh. The 503 page is reported
    // as an unusable domain.
    const struct {
        Reply reply;
        const char* expected;
    } cases[] = {
        {{200, json_type(), R"({"message":"2FA disabled"})"}, R"({"message":"2FA disabled","error":null})"},
        {{200, json_type(), R"({"error":"Wrong code"})"}, "Authentication error: Wrong code"},
        {{400, json_type(), "{}"}, "Network error: The server did not apply the change"},
        {{401, json_type(), R"({"message":"expired"})"}, "Network error: The server did not apply the change"},
        {{400, "text/plain", "bad request"}, "Network error: error decoding response body"},
        {{204, "", ""}, "Network error: error decoding response body"},
        {{503, "text/html", "<html>down</html>"}, "Network error: domain unusable: HTTP 503"},
    };
    for (const auto& c : cases) {
        // Without this, requests from earlier rows would still be in the log that only_request()
        // reads.
        backend.clear_requests();
        backend.on(H0, "POST", path, c.reply);
        const std::string got = outcome(AuthClient::disable_2fa(client(), base(), "acc"));
        EXPECT_EQ(got, c.expected) << c.reply.status << " " << c.reply.body;
        const auto sent = only_request();
        EXPECT_EQ(sent.header("Authorization"), "Bearer acc");
        EXPECT_EQ(sent.body, "");
    }
    // "The server did not apply the change" never moves to another domain.
    EXPECT_FALSE(corvane_core::is_network_failure(CoreError::Network{"The server did not apply the change"}));
}

TEST_F(TwoFactorCalls, RequestsAndRecords) {
    backend.on(H0, "POST", "/v2/mobile/auth/enable-2fa",
               {200, json_type(), R"({"qrCode":"data:image/png;base64,iVBO","secret":"JBSWY3DP","extra":1})"});
    // The unknown member extra is dropped, and the absent error member is written as null.
    EXPECT_EQ(outcome(AuthClient::enable_2fa(client(), base(), "acc")),
              R"({"qrCode":"data:image/png;base64,iVBO","secret":"JBSWY3DP","error":null})");
    auto sent = only_request();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.body, "");

    backend.clear_requests();
    backend.on(H0, "POST", "/v2/mobile/auth/verify-2fa",
               {200, json_type(), R"({"message":"ok","backup_codes":["a1","b2"]})"});
    // The leading zeros in 004217 would be lost if the code were sent as a number.
    EXPECT_EQ(outcome(AuthClient::verify_2fa(client(), base(), "acc", "004217")),
              R"({"message":"ok","backup_codes":["a1","b2"],"error":null})");
    sent = only_request();
    EXPECT_EQ(sent.body, R"({"token":"004217"})");  // digits stay a string
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("Authorization"), "Bearer acc");

    // Both values are sent explicitly, so false is not left out of the body. An empty object in
    // reply is a success whose members are all null.
    for (bool enabled : {false, true}) {
        backend.clear_requests();
        backend.on(H0, "PUT", "/v2/mobile/auth/update-alert-email", {200, json_type(), "{}"});
        EXPECT_EQ(outcome(AuthClient::update_alert_email(client(), base(), "acc", enabled)),
                  R"({"message":null,"error":null})");
        sent = only_request();
        EXPECT_EQ(sent.method, "PUT");
        EXPECT_EQ(sent.body, enabled ? R"({"enabled":true})" : R"({"enabled":false})");
        EXPECT_EQ(sent.header("Content-Type"), "application/json");
    }
}
