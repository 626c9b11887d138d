#include "auth_fixture.hpp"

using namespace auth_test;
using corvane_core::auth::AuthClient;
using corvane_core::auth::to_json;

namespace {

class AccountCalls : public AuthTest {};

}  // namespace

TEST_F(AccountCalls, AccountDetailsAndItsTwin) {
    const struct {
        Reply reply;
        const char* first;
        const char* after_refresh;
    } cases[] = {
        {{200, json_type(), R"({"email":"a@b.test","confirmed":1})"},
         R"({"email":"a@b.test","first_name":null,"last_name":null,"firstname":null,"lastname":null,"email_verified":null,"confirmed":1,"registered_on":null,"is_2fa_enabled":null,"alert_email":null})",
         nullptr},
        {{401, json_type(), "{}"},
         "Authentication error: Token expired",
         "Network error: The server answered HTTP 401"},
        // The body of a failed status is never read.
        {{500, json_type(), R"({"email":"not read"})"}, "Network error: The server answered HTTP 500", nullptr},
        {{200, "text/html", "<html>portal</html>"}, "Network error: error decoding response body", nullptr},
    };
    for (const auto& c : cases) {
        backend.on(H0, "GET", kMe, c.reply);
        backend.clear_requests();
        auto first = rt.run(AuthClient::fetch_account_info(client(), base(), "acc-9"));
        EXPECT_EQ(first ? to_json(*first) : first.error().fmt(), c.first);
        auto twin = rt.run(AuthClient::fetch_account_info_after_refresh(client(), base(), "acc-9"));
        EXPECT_EQ(twin ? to_json(*twin) : twin.error().fmt(), c.after_refresh ? c.after_refresh : c.first);
        EXPECT_EQ(count("GET", kMe), 2u);
        EXPECT_EQ(backend.requests().at(0).header("Authorization"), "Bearer acc-9");
    }
}

TEST_F(AccountCalls, RefreshStatusTimesContentType) {
    const struct {
        uint16_t status;
        std::string content_type;
        std::string body;
        const char* expected;
    } cases[] = {
        {401, "application/json", "{}", "SESSION_EXPIRED: Your session has expired. Please sign in again."},
        {401, "  Application/JSON; charset=utf-8", "{}",
         "SESSION_EXPIRED: Your session has expired. Please sign in again."},
        {422, "application/json", R"({"error":"invalid"})",
         "SESSION_EXPIRED: Your session has expired. Please sign in again."},
        {401, "text/plain", "{}", "Network error: token refresh answered HTTP 401"},
        {401, "", "{}", "Network error: token refresh answered HTTP 401"},
        {422, "text/html", "<html></html>", "Network error: token refresh answered HTTP 422"},
        {403, "application/json", "{}", "Network error: token refresh answered HTTP 403"},
        {200, "application/json", R"({"error":"odd","access_token":"a2"})",
         R"({"access_token":"a2","refresh_token":null,"error":"odd","requires_2fa":null,"attempts_remaining":null,"backup_attempts_remaining":null})"},
        {200, "application/json", "not json", "Network error: error decoding response body"},
    };
    for (const auto& c : cases) {
        backend.clear_requests();
        backend.on(H0, "POST", kRefresh, {c.status, c.content_type, c.body});
        auto r = rt.run(AuthClient::request_token_refresh(client(), base(), "ref-7"));
        EXPECT_EQ(r ? to_json(*r) : r.error().fmt(), c.expected) << c.status << " " << c.content_type;
        const auto sent = only_request();
        EXPECT_EQ(sent.header("Authorization"), "Bearer ref-7");  // the refresh token, not the access token
        EXPECT_EQ(sent.body, "");
    }
}

TEST_F(AccountCalls, EventsBodyIsCompactWithSortedMembersAndAnyStatusSucceeds) {
    const auto body = nlohmann::json::parse(R"({
        "userId": "inst-1", "platform": "windows",
        "events": [{"screen": "home", "event": "open", "props": {"z": 1, "a": {"y": true, "b": null}}}]})");
    backend.on(H0, "POST", "/v2/analytics/events", {500, json_type(), R"({"error":"down"})"});
    auto r = rt.run(AuthClient::track_events_request(client(), base(), body));
    EXPECT_TRUE(r) << r.error().fmt();
    const auto sent = only_request();
    EXPECT_EQ(sent.body, R"({"events":[{"event":"open","props":{"a":{"b":null,"y":true},"z":1},"screen":"home"}],)"
                         R"("platform":"windows","userId":"inst-1"})");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_FALSE(sent.header("Authorization"));
}

TEST_F(AccountCalls, VersionInformation) {
    const struct {
        std::string version;
        std::string target;
    } queries[] = {
        {"1.0.4", "/v2/version/windows/info?v=1.0.4"},
        {"1.0 beta&x=1", "/v2/version/windows/info?v=1.0+beta%26x%3D1"},
        {"*-._~/", "/v2/version/windows/info?v=*-._%7E%2F"},
    };
    for (const auto& q : queries) {
        backend.clear_requests();
        backend.on(H0, "GET", "/v2/version/windows/info", {200, json_type(), R"({"latest":"1.0.5"})"});
        auto r = rt.run(AuthClient::check_update(client(), base(), q.version));
        EXPECT_EQ(r.value().dump(), R"({"latest":"1.0.5"})");
        EXPECT_EQ(only_request().target, q.target);
    }
    backend.on(H0, "GET", "/v2/version/windows/info", {404, json_type(), R"({"error":"unknown"})"});
    EXPECT_EQ(rt.run(AuthClient::check_update(client(), base(), "1.0.4")).value().dump(), R"({"error":"unknown"})");
    backend.on(H0, "GET", "/v2/version/windows/info", {200, "text/html", "<html>portal</html>"});
    EXPECT_EQ(rt.run(AuthClient::check_update(client(), base(), "1.0.4")).error().fmt(),
              "Network error: error decoding response body");
    // Nested deeper than the reader allows: refused, not walked.
    backend.on(H0, "GET", "/v2/version/windows/info",
               {200, json_type(), std::string(5000, '[') + std::string(5000, ']')});
    EXPECT_EQ(rt.run(AuthClient::check_update(client(), base(), "1.0.4")).error().fmt(),
              "Network error: error decoding response body");
}
