// One server's configuration with the cache and one token refresh.

#include "manager_fixture.hpp"

#include <filesystem>

namespace manager_test {
namespace {

using corvane_core::vpn::VpnConfigResponse;
using corvane_core::vpn::VpnProtocol;

class ConfigFetch : public ManagerTest {
protected:
    // Runs the coroutine to its end on the test's runtime. Protocol and token are fixed, so a test
    // that wants another first answer changes the back end, not the call.
    std::expected<VpnConfigResponse, CoreError> obtain(std::string id = "s1") {
        return rt.run(manager().obtain_config(std::move(id), VpnProtocol::wireguard, "acc-1"));
    }
    // The saving time comes from the clock, so the clock is set back for the save and then
    // restored. With 47h the entry is 47 hours old to the next load, one hour inside the limit;
    // with 49h it is one hour past it.
    void cache_aged(std::chrono::hours age, std::string conf) {
        const auto real = clock_now;
        clock_now = real - age;
        corvane_core::vpn::save_cached_config("wg", "s1", VpnConfigResponse{conf, {}, {}, {}, {}}, caches());
        clock_now = real;
    }
    // Spelled out in full, so that a change of folder or file name is noticed here.
    std::filesystem::path cached_file() const { return dir.path() / "com.corvane.app" / "cert_cache" / "wg_s1.json"; }
};

TEST_F(ConfigFetch, SuccessIsCached) {
    backend.on(H0, "GET", config_path("s1", "wg"), {200, kJson, R"({"conf_file":"fresh","is_new":true})"});
    EXPECT_EQ(obtain().value().conf_file, "fresh");
    const auto cached = corvane_core::vpn::load_cached_config("wg", "s1", caches());
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->conf_file, "fresh");
}

TEST_F(ConfigFetch, UnreachableBackEndUsesACacheOfAtMost48Hours) {
    // Blocking a single host would not be enough if another could answer, so the rule covers any
    // host.
    backend.on(fake_backend::kAnyHost, "GET", config_path("s1", "wg"), kBlocked);
    cache_aged(47h, "cached");
    EXPECT_EQ(obtain().value().conf_file, "cached");
    EXPECT_EQ(messages_starting("Request failed with network error").size(), 1u);
    EXPECT_EQ(messages_starting("Config fetch failed (network), trying cache: "),
              std::vector<std::string>{
                  "Config fetch failed (network), trying cache: Network error: domain unusable: HTTP 502"});

    // The refused cache does not change the error: the caller gets the original network failure,
    // and the load has deleted the expired file.
    cache_aged(49h, "stale");
    EXPECT_EQ(outcome(obtain()), "Network error: domain unusable: HTTP 502");
    EXPECT_FALSE(std::filesystem::exists(cached_file()));
}

TEST_F(ConfigFetch, ExpiredTokenRefreshesOnceAndCachesTheAnswer) {
    signed_in();
    backend.on_sequence(H0, "GET", config_path("s1", "wg"),
                        {{401, kJson, "{}"}, {200, kJson, R"({"conf_file":"new"})"}});
    backend.on(H0, "POST", kRefresh, kNewPair);
    EXPECT_EQ(obtain().value().conf_file, "new");
    // The second request must carry the token from the refresh, not the one passed by the caller.
    EXPECT_EQ(bearers(config_path("s1", "wg")), (std::vector<std::string>{"Bearer acc-1", "Bearer acc-2"}));
    EXPECT_EQ(corvane_core::vpn::load_cached_config("wg", "s1", caches()).value().conf_file, "new");
}

// A 401 followed by an unreachable refresh counts as an unreachable back end, not as a lost
// sign-in: the cache is tried, and only when it is empty does the call fail.
TEST_F(ConfigFetch, RefreshThatCannotReachTheBackEnd) {
    signed_in();
    backend.on(H0, "GET", config_path("s1", "wg"), {401, kJson, "{}"});
    backend.on(fake_backend::kAnyHost, "POST", kRefresh, kBlocked);
    EXPECT_EQ(outcome(obtain()), "VPN error: Backend unreachable and no cached config available");
    EXPECT_EQ(messages_starting("Token refresh retry").size(), 2u);

    log.clear();
    cache_aged(1h, "kept");
    EXPECT_EQ(obtain().value().conf_file, "kept");
    EXPECT_EQ(messages_starting("Using cached config (token refresh failed)").size(), 1u);
}

// There is no signed_in() here, so there is no stored pair to refresh with and the 401 ends the
// call at once.
TEST_F(ConfigFetch, ExpiredTokenWithoutStoredTokens) {
    backend.on(H0, "GET", config_path("s1", "wg"), {401, kJson, "{}"});
    EXPECT_EQ(outcome(obtain()), "Authentication error: Not logged in");
}

TEST_F(ConfigFetch, GoneAndUnreadableAnswersNeverUseTheCache) {
    // A usable entry is in place, so a wrong fallback would show up as a success with "cached".
    // The back end did answer in both cases, which rules the cache out even though the second
    // error also reads "Network error".
    cache_aged(1h, "cached");
    backend.on(H0, "GET", config_path("s1", "wg"), {410, kJson, R"({"replaced_by":"s9"})"});
    EXPECT_EQ(outcome(obtain()), "SERVER_GONE:s9: This server is no longer available. Please choose another location.");
    backend.on(H0, "GET", config_path("s1", "wg"), {200, kJson, "not json"});
    EXPECT_EQ(outcome(obtain()), "Network error: Failed to parse VPN config: error decoding response body");
}

}  // namespace
}  // namespace manager_test
