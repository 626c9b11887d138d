/*
 * Drives account lookups and token refreshes against a scripted back end and a credential store
 * that can be told to fail. A typical test saves the pair acc-1/ref-1, scripts the answers, runs
 * the call to its end on the runtime, then checks the returned value or error text, the requests
 * the back end recorded and the pair left in the store. Order matters: the pair must be saved
 * before write failures are switched on, and answers must be scripted before the call that needs
 * them.
 */
#include "auth_fixture.hpp"

using namespace auth_test;
using corvane_core::auth::AuthTokens;
using corvane_core::auth::load_tokens;
using corvane_core::auth::save_tokens;

namespace {

const Reply kAccount{200, json_type(), R"({"email":"a@b.test"})"};
// Both values differ from the signed-in acc-1/ref-1, so a header or a stored entry shows which
// pair was used.
const Reply kNewPair{200, json_type(), R"({"access_token":"acc-2","refresh_token":"ref-2"})"};
// Status alone does not make a refusal: the same 401 with an HTML page is a network error in
// RefreshAnswersThatLeaveTheStoredPairAlone and leaves the stored pair in place.
const Reply kRefused{401, json_type(), R"({"error":"invalid refresh token"})"};

class TokenFlows : public AuthTest {
protected:
    // Must return void, because ASSERT_TRUE leaves the function with a plain return. That return
    // ends this helper, not the calling test.
    void signed_in() { ASSERT_TRUE(save_tokens({"acc-1", "ref-1"}, store)); }
    // Collects the Authorization headers sent to one path, in the order recorded. A request
    // without the header adds an empty string, so it still shows up in the comparison.
    std::vector<std::string> bearers(const std::string& path) const {
        std::vector<std::string> out;
        for (const auto& r : backend.requests()) {
            if (r.path() == path) out.push_back(r.header("Authorization").value_or(""));
        }
        return out;
    }
};

}  // namespace

TEST_F(TokenFlows, AccountDetailsWithoutAnEntrySendNothing) {
    auto r = rt.run(auth().get_account_info());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().fmt(), "Authentication error: Not logged in");
    // The empty log shows that the store is consulted before anything is sent.
    EXPECT_TRUE(backend.requests().empty());
    // An unreadable entry is no entry either.
    store.fail_reads(1312);
    EXPECT_EQ(rt.run(auth().get_account_info()).error().fmt(), "Authentication error: Not logged in");
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(TokenFlows, ExpiredAccessTokenIsRefreshedOnceAndTheDetailsAskedAgain) {
    signed_in();
    // The first GET gets the 401 and the second gets the account, so success depends on the lookup
    // being repeated after the refresh.
    backend.on_sequence(H0, "GET", kMe, {{401, json_type(), "{}"}, kAccount});
    backend.on(H0, "POST", kRefresh, kNewPair);
    auto r = rt.run(auth().get_account_info());
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_EQ(r->email, "a@b.test");
    // Comparing whole vectors checks count and order at once: acc-1 is tried first, acc-2 second.
    // The refresh itself carries the refresh token as its bearer, not the expired access token.
    EXPECT_EQ(bearers(kMe), (std::vector<std::string>{"Bearer acc-1", "Bearer acc-2"}));
    EXPECT_EQ(bearers(kRefresh), (std::vector<std::string>{"Bearer ref-1"}));
    EXPECT_EQ(load_tokens(store).value(), (AuthTokens{"acc-2", "ref-2"}));
}

TEST_F(TokenFlows, ASecondExpiryAfterTheRefreshIsAnOrdinaryFailedStatus) {
    signed_in();
    // This answer stays 401 for the new token too. The flow must stop after GET, POST, GET instead
    // of refreshing in a loop.
    backend.on(H0, "GET", kMe, {401, json_type(), "{}"});
    backend.on(H0, "POST", kRefresh, kNewPair);
    auto r = rt.run(auth().get_account_info());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().fmt(), "Network error: The server answered HTTP 401");
    EXPECT_EQ(count("GET", kMe), 2u);
    EXPECT_EQ(count("POST", kRefresh), 1u);
}

TEST_F(TokenFlows, OtherFailuresOfTheDetailsEndTheFlowWithoutARefresh) {
    signed_in();
    backend.on(H0, "GET", kMe, {500, json_type(), "{}"});
    EXPECT_EQ(rt.run(auth().get_account_info()).error().fmt(), "Network error: The server answered HTTP 500");
    EXPECT_EQ(count("POST", kRefresh), 0u);
    EXPECT_EQ(count("GET", kMe), 1u);
}

TEST_F(TokenFlows, RefusedRefreshTokenSignsOut) {
    // The second refusal covers status 422 and a content type with a charset parameter, both of
    // which must still be taken as a refusal.
    for (const Reply& refusal : {kRefused, Reply{422, "application/json; charset=utf-8", "{}"}}) {
        // Needed on each pass, since the refusal in the previous pass emptied the store.
        signed_in();
        backend.clear_requests();
        backend.on(H0, "GET", kMe, {401, json_type(), "{}"});
        backend.on(H0, "POST", kRefresh, refusal);
        core_test::LogCapture log;
        auto r = rt.run(auth().get_account_info());
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is<CoreError::SessionExpired>());
        EXPECT_EQ(log.messages(), std::vector<std::string>{"Refresh token refused by the server: signing out"});
        EXPECT_TRUE(store.entries().empty());
        EXPECT_EQ(rt.run(auth().get_account_info()).error().fmt(), "Authentication error: Not logged in");
    }
}

TEST_F(TokenFlows, ARefusalIsReportedEvenWhenTheEntryCannotBeRemoved) {
    signed_in();
    backend.on(H0, "POST", kRefresh, kRefused);
    // Signing out tries the removal once. Its failure must not replace SessionExpired with a
    // storage error.
    store.fail_removes(1312);
    auto r = rt.run(auth().refresh_token("ref-1"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<CoreError::SessionExpired>());
    EXPECT_EQ(store.calls().removes, 1u);
}

TEST_F(TokenFlows, RefreshAnswersThatLeaveTheStoredPairAlone) {
    // A 200 needs a usable access_token, so a missing one and a null one give the same text. The
    // remaining rows fail by status or because the body is an array.
    const struct {
        Reply reply;
        const char* expected;
    } cases[] = {
        {{200, json_type(), R"({"access_token":"acc-2"})"}, "Authentication error: Failed to refresh token"},
        {{200, json_type(), R"({"refresh_token":"ref-2","access_token":null})"},
         "Authentication error: Failed to refresh token"},
        {{401, "text/html", "<html>portal login</html>"}, "Network error: token refresh answered HTTP 401"},
        {{500, json_type(), "{}"}, "Network error: token refresh answered HTTP 500"},
        {{200, json_type(), "[]"}, "Network error: error decoding response body"},
    };
    for (const auto& c : cases) {
        signed_in();
        backend.on(H0, "POST", kRefresh, c.reply);
        auto r = rt.run(auth().refresh_token("ref-1"));
        ASSERT_FALSE(r) << c.reply.body;
        EXPECT_EQ(r.error().fmt(), c.expected);
        EXPECT_EQ(load_tokens(store).value(), (AuthTokens{"acc-1", "ref-1"})) << c.reply.body;
    }
}

TEST_F(TokenFlows, RefreshStoresTheNewPairWhateverTheErrorMember) {
    signed_in();
    // With status 200 and both tokens present, the error member does not turn the answer into a
    // failure.
    backend.on(H0, "POST", kRefresh,
               {200, json_type(), R"({"error":"ignored","access_token":"a3","refresh_token":"r3"})"});
    EXPECT_EQ(rt.run(auth().refresh_token("ref-1")).value(), (AuthTokens{"a3", "r3"}));
    EXPECT_EQ(load_tokens(store).value(), (AuthTokens{"a3", "r3"}));
}

TEST_F(TokenFlows, AStorageFailureAfterTheBackEndAnsweredKeepsTheOldEntry) {
    signed_in();
    backend.on(H0, "POST", kRefresh, kNewPair);
    // Set after signed_in(), which has to write to the store itself. The call then reports the
    // storage error although the back end has already issued acc-2/ref-2.
    store.fail_writes(1312);
    auto r = rt.run(auth().refresh_token("ref-1"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().fmt(),
              "Storage error: Failed to save tokens: Couldn't access platform secure storage: Windows "
              "ERROR_NO_SUCH_LOGON_SESSION");
    store.fail_writes(std::nullopt);
    EXPECT_EQ(load_tokens(store).value(), (AuthTokens{"acc-1", "ref-1"}));
}

TEST_F(TokenFlows, ANetworkFailureRepeatsTheRefreshOnceUnderFailOver) {
    use_two_domains();
    signed_in();
    backend.on(H0, "POST", kRefresh, {502, "text/html", "<html>bad gateway</html>"});
    // H1 could answer from the start, so the failure below shows that the repeat stayed on H0.
    backend.on(H1, "POST", kRefresh, kNewPair);
    // Below the threshold the repeat goes to the same domain: it fails again.
    auto r = rt.run(auth().refresh_token("ref-1"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().fmt(), "Network error: domain unusable: HTTP 502");
    EXPECT_EQ(backend.count(H0, "POST", kRefresh), 2u);
    EXPECT_EQ(load_tokens(store).value(), (AuthTokens{"acc-1", "ref-1"}));

    // At the third failure H0 is retested (unhealthy) and H1 takes the repeat.
    backend.on(H0, "HEAD", kHealthPath, {503, "text/plain", ""});
    backend.on(H1, "HEAD", kHealthPath, {200, json_type(), ""});
    // The second call still fails as a whole. The third starts on H0 again and ends on H1.
    EXPECT_FALSE(rt.run(auth().refresh_token("ref-1")));
    // Cleared so that the counts below cover the third call alone: one POST to each domain.
    backend.clear_requests();
    EXPECT_EQ(rt.run(auth().refresh_token("ref-1")).value(), (AuthTokens{"acc-2", "ref-2"}));
    EXPECT_EQ(backend.count(H0, "POST", kRefresh), 1u);
    EXPECT_EQ(backend.count(H1, "POST", kRefresh), 1u);
}
