// The server catalogue: token refresh, fail-over and the cache.

#include "manager_fixture.hpp"

#include <filesystem>

namespace manager_test {
namespace {

using corvane_core::vpn::Server;

Server named(std::string id) {
    Server s;
    s.id = std::move(id);
    s.country = "DE";
    return s;
}

class Catalogue : public ManagerTest {
protected:
    std::filesystem::path list_file() const { return dir.path() / "com.corvane.app" / "servers_cache.json"; }
    void age_list(std::chrono::hours age) {
        std::filesystem::last_write_time(list_file(), std::chrono::file_clock::from_sys(now() - age));
    }
    std::vector<std::string> ids(const std::vector<Server>& servers) {
        std::vector<std::string> out;
        for (const auto& s : servers) out.push_back(s.id);
        return out;
    }
};

TEST_F(Catalogue, NotSignedInSendsNothing) {
    EXPECT_EQ(outcome(rt.run(manager().get_servers())), "Authentication error: Not logged in");
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(Catalogue, AnExpiredTokenIsRefreshedOnceAndTheListCached) {
    signed_in();
    backend.on_sequence(H0, "GET", kServers,
                        {{401, kJson, "{}"}, {200, kJson, servers_body({server_json("s1"), server_json("s2")})}});
    backend.on(H0, "POST", kRefresh, kNewPair);
    auto listed = rt.run(manager().get_servers());
    ASSERT_TRUE(listed) << listed.error().fmt();
    EXPECT_EQ(ids(*listed), (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(bearers(kServers), (std::vector<std::string>{"Bearer acc-1", "Bearer acc-2"}));
    EXPECT_EQ(corvane_core::auth::load_tokens(store).value(), (corvane_core::auth::AuthTokens{"acc-2", "ref-2"}));
    EXPECT_EQ(messages_starting("Server fetch got 401"),
              std::vector<std::string>{"Server fetch got 401, refreshing token..."});
    EXPECT_EQ(ids(corvane_core::vpn::load_servers_cache(caches()).value()), (std::vector<std::string>{"s1", "s2"}));
}

TEST_F(Catalogue, RefreshRetriesTwiceOnNetworkFailures) {
    signed_in();
    backend.on_sequence(H0, "GET", kServers, {{401, kJson, "{}"}, {200, kJson, servers_body({server_json("s1")})}});
    // Each refresh attempt makes two requests (the fail-over repeat).
    backend.on_sequence(H0, "POST", kRefresh, {kBlocked, kBlocked, kBlocked, kBlocked, kNewPair});
    backend.on(H0, "HEAD", "/v2/user/healthcheck", {200, kJson, ""});
    auto listed = rt.run(manager().get_servers());
    ASSERT_TRUE(listed) << listed.error().fmt();
    EXPECT_EQ(messages_starting("Token refresh"),
              (std::vector<std::string>{
                  "Token refresh attempt 1 failed (network): Network error: domain unusable: HTTP 502",
                  "Token refresh retry 2 after 1s",
                  "Token refresh attempt 2 failed (network): Network error: domain unusable: HTTP 502",
                  "Token refresh retry 3 after 2s",
              }));
    EXPECT_EQ(bearers(kServers).back(), "Bearer acc-2");
}

TEST_F(Catalogue, ARefusedRefreshEndsAtOnce) {
    signed_in();
    backend.on(H0, "GET", kServers, {401, kJson, "{}"});
    backend.on(H0, "POST", kRefresh, {401, kJson, R"({"error":"refresh token expired"})"});
    const auto text = outcome(rt.run(manager().get_servers()));
    EXPECT_EQ(text, "SESSION_EXPIRED: Your session has expired. Please sign in again.");
    EXPECT_EQ(count("POST", kRefresh), 1u);
    EXPECT_TRUE(messages_starting("Token refresh retry").empty());
}

TEST_F(Catalogue, UnreachableBackEndFallsBackToARecentNonEmptyCache) {
    signed_in();
    corvane_core::vpn::save_servers_cache({named("a"), named("b"), named("c")}, caches());
    backend.on(fake_backend::kAnyHost, "GET", kServers, kBlocked);
    const struct {
        std::chrono::hours age;
        bool cached;
    } cases[] = {{144h, true}, {192h, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.age.count());
        log.clear();
        age_list(c.age);
        // A fresh manager each time keeps the domain failures below the retest threshold.
        auto listed = rt.run(manager().get_servers());
        if (c.cached) {
            ASSERT_TRUE(listed) << listed.error().fmt();
            EXPECT_EQ(ids(*listed), (std::vector<std::string>{"a", "b", "c"}));
            EXPECT_EQ(messages_starting("Server list unreachable"),
                      std::vector<std::string>{"Server list unreachable (Network error: domain unusable: HTTP 502), "
                                               "showing the cached list"});
        } else {
            EXPECT_EQ(outcome(listed), "Network error: domain unusable: HTTP 502");
        }
    }
}

TEST_F(Catalogue, AnEmptyCacheDoesNotStandIn) {
    signed_in();
    corvane_core::vpn::save_servers_cache({}, caches());
    backend.on(fake_backend::kAnyHost, "GET", kServers, kBlocked);
    EXPECT_EQ(outcome(rt.run(manager().get_servers())), "Network error: domain unusable: HTTP 502");
}

TEST_F(Catalogue, AnAnswerThatIsNoListIsNeverReplacedByTheCache) {
    signed_in();
    corvane_core::vpn::save_servers_cache({named("a")}, caches());
    backend.on(H0, "GET", kServers, {200, kJson, R"({"servers":"none"})"});
    const auto text = outcome(rt.run(manager().get_servers()));
    EXPECT_TRUE(text.starts_with("Network error: Failed to parse servers: ")) << text;
}

}  // namespace
}  // namespace manager_test
