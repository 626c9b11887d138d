#include "../support/async_test.hpp"
#include "api_manager/domain_lists.hpp"
#include "api_manager/triage.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using corvane_core::ApiManager;
using corvane_core::CoreError;
using corvane_core::DomainEntry;
using corvane_core::ExternalDomainConfig;
using fake_backend::Reply;

namespace {

const std::string H0 = "api." + std::string(corvane_core::OWN_BASE_DOMAINS[0]);
const std::string H1 = "api." + std::string(corvane_core::OWN_BASE_DOMAINS[1]);
const std::string H2 = "api." + std::string(corvane_core::OWN_BASE_DOMAINS[2]);
const std::string kMe = "/v2/mobile/auth/me";
const std::string kHealth = "/v2/user/healthcheck";

const Reply kGatewayPage{502, "text/html", "<html>Bad Gateway</html>"};
const Reply kHealthy{200, "application/json", ""};
const Reply kUnhealthy{503, "text/plain", ""};
const Reply kAccount{200, "application/json", R"({"email":"a@b.test"})"};

class Failover : public ::testing::Test {
protected:
    fake_backend::FakeBackend backend{{H0, H1, H2}};
    core_test::Runtime rt;
    ApiManager manager = [this] {
        ApiManager::Options options;
        options.transport = core_test::transport_for(backend);
        options.cache_path = std::optional<std::filesystem::path>();
        return ApiManager::create(std::move(options));
    }();

    void use_domains(std::vector<std::string> hosts) {
        ExternalDomainConfig config;
        config.domains = std::move(hosts);
        rt.run(manager.apply_domain_config(config));
    }

    // One back-end call as the account calls make it: triage first, then
    // the status decides.
    std::expected<std::string, CoreError> call() {
        const ApiManager& m = manager;
        return rt.run(corvane_core::with_failover(
            m, [&m](std::string base) -> asio::awaitable<std::expected<std::string, CoreError>> {
                auto answer = co_await m.client()->get(base + kMe);
                if (!answer) co_return std::unexpected(CoreError::Network{answer.error()});
                if (auto usable = corvane_core::check_domain_usable(*answer); !usable)
                    co_return std::unexpected(usable.error());
                if (!answer->body) co_return std::unexpected(CoreError::Network{answer->body.error()});
                if (answer->status >= 400)
                    co_return std::unexpected(CoreError::Auth{fmt::format("HTTP {}", answer->status)});
                co_return *answer->body;
            }));
    }

    size_t calls_on(const std::string& host) { return backend.count(host, "GET", kMe); }
    size_t probes_on(const std::string& host) { return backend.count(host, "HEAD", kHealth); }
    std::pair<std::vector<DomainEntry>, size_t> state() { return rt.run(manager.snapshot()); }
};

}  // namespace

TEST_F(Failover, FirstTwoFailuresRepeatOnTheSameDomainThenAHealthyRetestResets) {
    use_domains({H0, H1, H2});
    backend.on(H0, "GET", kMe, kGatewayPage);
    backend.on(H0, "HEAD", kHealth, {401, "application/json"});
    core_test::LogCapture log;

    for (uint32_t n = 1; n <= 2; ++n) {
        auto r = call();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().fmt(), "Network error: domain unusable: HTTP 502");
        EXPECT_EQ(calls_on(H0), 2 * n);
        EXPECT_EQ(probes_on(H0), 0u);
        EXPECT_EQ(state().first[0].consecutive_failures, n);
    }
    const std::vector<std::string> first_two = {
        "Request failed with network error, attempting failover: Network error: domain unusable: HTTP 502",
        "Domain https://" + H0 + " failed (1 consecutive failures)",
        "Request failed with network error, attempting failover: Network error: domain unusable: HTTP 502",
        "Domain https://" + H0 + " failed (2 consecutive failures)",
    };
    EXPECT_EQ(log.messages(), first_two);
    log.clear();

    // The third: the retest answers 401, which counts as healthy.
    EXPECT_FALSE(call());
    EXPECT_EQ(calls_on(H0), 6u);
    EXPECT_EQ(probes_on(H0), 1u);
    EXPECT_EQ(probes_on(H1) + probes_on(H2) + calls_on(H1) + calls_on(H2), 0u);
    const auto [entries, current] = state();
    EXPECT_EQ(current, 0u);
    EXPECT_EQ(entries[0].consecutive_failures, 0u);
    const std::vector<std::string> third = {
        "Request failed with network error, attempting failover: Network error: domain unusable: HTTP 502",
        "Domain https://" + H0 + " failed (3 consecutive failures)",
        "Domain https://" + H0 + " passed confirmation retest, not switching",
    };
    EXPECT_EQ(log.messages(), third);
}

TEST_F(Failover, UnhealthyRetestSwitchesToTheFirstHealthyOtherAndRepeatsOnce) {
    use_domains({H0, H1, H2});
    backend.on(H0, "GET", kMe, kGatewayPage);
    backend.on(H0, "HEAD", kHealth, kUnhealthy);
    backend.on(H1, "HEAD", kHealth, kUnhealthy);
    backend.on(H2, "HEAD", kHealth, kHealthy);
    backend.on(H2, "GET", kMe, kAccount);
    EXPECT_FALSE(call());
    EXPECT_FALSE(call());
    core_test::LogCapture log;
    auto r = call();
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_EQ(*r, R"({"email":"a@b.test"})");
    EXPECT_EQ(calls_on(H0), 5u);
    EXPECT_EQ(calls_on(H1), 0u);
    EXPECT_EQ(calls_on(H2), 1u);
    EXPECT_EQ(probes_on(H0), 1u);
    EXPECT_EQ(probes_on(H1), 1u);
    EXPECT_EQ(probes_on(H2), 1u);
    const auto [entries, current] = state();
    EXPECT_EQ(current, 2u);
    EXPECT_EQ(entries[0].consecutive_failures, 3u);  // the failed entry keeps its count
    EXPECT_EQ(entries[2].consecutive_failures, 0u);
    const std::vector<std::string> messages = {
        "Request failed with network error, attempting failover: Network error: domain unusable: HTTP 502",
        "Domain https://" + H0 + " failed (3 consecutive failures)",
        "Switched to domain: https://" + H2,
    };
    EXPECT_EQ(log.messages(), messages);
    EXPECT_EQ(rt.run(manager.current_base_url()), "https://" + H2);
}

TEST_F(Failover, OneEntryOnlyEndsInAllDomainsUnreachable) {
    use_domains({H0});
    backend.on(H0, "GET", kMe, kGatewayPage);
    backend.on(H0, "HEAD", kHealth, kUnhealthy);
    EXPECT_FALSE(call());
    EXPECT_FALSE(call());
    for (uint32_t n = 3; n <= 4; ++n) {
        auto r = call();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().fmt(), "Network error: All API domains are unreachable");
        const auto [entries, current] = state();
        EXPECT_EQ(current, 0u);
        EXPECT_EQ(entries[0].consecutive_failures, n);
    }
    EXPECT_EQ(calls_on(H0), 6u);   // no repeat once the domains are all down
    EXPECT_EQ(probes_on(H0), 2u);  // every failure from the third on retests
}

TEST_F(Failover, AnErrorStatusResetsTheCountWithoutARepeat) {
    use_domains({H0, H1});
    backend.on_sequence(H0, "GET", kMe, {kGatewayPage, kGatewayPage, kGatewayPage, {500, "application/json", "{}"}});
    EXPECT_FALSE(call());
    EXPECT_EQ(state().first[0].consecutive_failures, 1u);
    core_test::LogCapture log;
    auto r = call();  // 502 (count 2), then the JSON 500 on the repeat
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().fmt(), "Authentication error: HTTP 500");
    EXPECT_EQ(state().first[0].consecutive_failures, 2u);  // a failed repeat reports nothing
    log.clear();
    auto plain = call();  // a JSON 500 straight away: one attempt, no warning, count reset
    ASSERT_FALSE(plain);
    EXPECT_EQ(calls_on(H0), 5u);
    EXPECT_EQ(state().first[0].consecutive_failures, 0u);
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(probes_on(H0), 0u);
}

TEST_F(Failover, TransportFailuresCountLikeUnusableAnswers) {
    // H0 maps to a closed port: a refused connection on every attempt.
    ApiManager::Options options;
    auto transport = core_test::transport_for(backend);
    transport.connect_to[0] = fake_backend::FakeBackend::connect_to_entry(H0, fake_backend::closed_loopback_port());
    options.transport = transport;
    options.cache_path = std::optional<std::filesystem::path>();
    manager = ApiManager::create(std::move(options));
    use_domains({H0, H1});
    backend.on(H1, "HEAD", kHealth, kHealthy);
    backend.on(H1, "GET", kMe, kAccount);
    EXPECT_FALSE(call());
    EXPECT_FALSE(call());
    EXPECT_TRUE(call());
    EXPECT_EQ(rt.run(manager.current_base_url()), "https://" + H1);
    EXPECT_EQ(calls_on(H1), 1u);
}

TEST_F(Failover, ASwitchAfterTheListChangedLooksTheUrlUpAgain) {
    use_domains({H0, H1, H2});
    backend.on(H0, "GET", kMe, kGatewayPage);
    backend.on(H0, "HEAD", kHealth, kUnhealthy);
    backend.on(H1, "HEAD", kHealth, {200, "application/json", "", 600ms});
    backend.on(H1, "GET", kMe, kAccount);
    EXPECT_FALSE(call());
    EXPECT_FALSE(call());
    const size_t before = backend.requests().size();

    // While the probe of H1 (index 1) is in flight the list becomes [H1],
    // where index 1 no longer exists: the switch finds H1 at index 0.
    auto third = asio::co_spawn(rt.io(), manager.report_failure(), asio::use_future);
    ASSERT_TRUE(backend.wait_for_requests(before + 2, 5s));  // H0 retest, H1 probe
    use_domains({H1});
    ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
    auto url = third.get();
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, "https://" + H1);
    auto [entries, current] = state();
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_EQ(current, 0u);

    // The probed URL is gone altogether: the switch is dropped and the
    // active index stays valid.
    use_domains({H0, H1, H2});
    for (int i = 0; i < 2; ++i) rt.run(manager.report_failure());
    const size_t mark = backend.requests().size();
    auto fourth = asio::co_spawn(rt.io(), manager.report_failure(), asio::use_future);
    ASSERT_TRUE(backend.wait_for_requests(mark + 2, 5s));
    use_domains({H2});
    ASSERT_EQ(fourth.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(fourth.get());
    std::tie(entries, current) = state();
    EXPECT_EQ(entries, (std::vector<DomainEntry>{{"https://" + H2, 0}}));
    EXPECT_EQ(current, 0u);
}
