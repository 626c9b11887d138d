#include "../support/async_test.hpp"
#include "api_manager/domain_lists.hpp"

#include <gtest/gtest.h>

using corvane_core::ApiManager;
using corvane_core::DomainEntry;
using corvane_core::ExternalDomainConfig;
using corvane_core::OPEN_LINK_DOMAINS;
using corvane_core::OWN_BASE_DOMAINS;

namespace {

const std::string D0(OWN_BASE_DOMAINS[0]);
const std::string D1(OWN_BASE_DOMAINS[1]);
const std::string D2(OWN_BASE_DOMAINS[2]);
const std::string D3(OWN_BASE_DOMAINS[3]);

std::string upper(std::string s) {
    for (char& c : s) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return s;
}

}  // namespace

TEST(OwnDomains, BuiltInUrlsLieUnderTheOwnDomainsInTheirOrder) {
    const auto urls = corvane_core::built_in_api_urls();
    ASSERT_EQ(urls.size(), 4u);
    EXPECT_EQ(urls[0], "https://api." + D0);
    EXPECT_EQ(urls[1], "https://sync." + D3);
    EXPECT_EQ(urls[2], "https://api." + D1);
    EXPECT_EQ(urls[3], "https://api." + D2);
    ASSERT_EQ(OPEN_LINK_DOMAINS.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(OPEN_LINK_DOMAINS[i], OWN_BASE_DOMAINS[i]);
}

TEST(UrlInDomains, Table) {
    const struct {
        std::string url;
        bool own;   // OWN_BASE_DOMAINS
        bool link;  // OPEN_LINK_DOMAINS
    } cases[] = {
        {"https://" + D0, true, true},
        {"https://api." + D0 + "/v2", true, true},
        {"https://a.b.api." + D1 + "/", true, true},
        {"https://API." + upper(D0) + "/", true, true},
        {"HTTPS://www." + D2, true, true},
        {"https://" + D0 + ":443/", true, true},
        {"https://" + D0 + ":8443/", false, false},
        {"https://user@" + D0 + "/", false, false},
        {"https://user:pw@" + D0 + "/", false, false},
        {"https://:pw@" + D0 + "/", false, false},
        {"http://" + D0 + "/", false, false},
        {"wss://" + D0 + "/", false, false},
        {"https://x" + D0 + "/", false, false},  // one more letter, no dot
        {"https://" + D0 + ".evil.test/", false, false},
        {"https://" + D0 + "./", false, false},
        {"https://" + D0 + "@evil.test/", false, false},
        {"https://evil.test\\@" + D0 + "/", false, false},
        {"https://evil.test#@" + D0, false, false},
        {"https://evil.test?@" + D0, false, false},
        {"https://api." + D0 + "\\@evil.test", true, true},  // the host is the own one; the rest is path
        {"https://ap\ti." + D0 + "/", true, true},           // tabs are removed before parsing
        {"https://sync." + D3 + "/", true, false},
        {"https://127.1/", false, false},
        {"https://127.0.0.1/", false, false},
        {"https://[::1]/", false, false},
        {"api." + D0, false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(corvane_core::url_in_domains(c.url, OWN_BASE_DOMAINS), c.own) << c.url;
        EXPECT_EQ(corvane_core::url_in_domains(c.url, OPEN_LINK_DOMAINS), c.link) << c.url;
        EXPECT_EQ(corvane_core::validate_open_url(c.url).has_value(), c.link) << c.url;
    }
}

TEST(ValidateOpenUrl, GivesTheNormalisedUrl) {
    EXPECT_EQ(corvane_core::validate_open_url("HTTPS://WWW." + upper(D0)), "https://www." + D0 + "/");
    EXPECT_EQ(corvane_core::validate_open_url("https://" + D1 + ":443/a/../b?x y#z"), "https://" + D1 + "/b?x%20y#z");
    EXPECT_EQ(corvane_core::validate_open_url("https://" + D2 + "/pricing\t"), "https://" + D2 + "/pricing");
    EXPECT_EQ(corvane_core::validate_open_url("javascript:alert(1)"), std::nullopt);
}

TEST(ApiHostsFromUrls, PrefixAndTrailingSlashesOnly) {
    const std::vector<std::string> urls = {
        "https://api." + D0 + "/",
        "http://api." + D1 + ":8443",
        "https://api." + D2 + "/v2//",
        "ftp://x.test",
        "HTTPS://caps.test",
        "https://",
        "sync." + D3,
    };
    const std::vector<std::string> hosts = {"api." + D0, "api." + D1 + ":8443", "api." + D2 + "/v2", ""};
    EXPECT_EQ(corvane_core::api_hosts_from_urls(urls), hosts);
}

TEST(FilterConfigDomains, AcceptsHttpsAndBareOwnHostsOnly) {
    core_test::LogCapture log;
    const std::vector<std::string> domains = {
        "http://api." + D0,  "api." + D1,  "https://evil.test", "HTTPS://api." + D0, "https://api." + D2 + ":8443",
        "https://api." + D0, "sync." + D3,
    };
    const std::vector<DomainEntry> accepted = {
        {"https://api." + D1, 0}, {"https://api." + D0, 0}, {"https://sync." + D3, 0}};
    EXPECT_EQ(ApiManager::filter_config_domains(domains), accepted);
    const std::vector<std::string> messages = {
        "Rejecting non-HTTPS domain from config: http://api." + D0,
        "Rejecting domain outside Corvane's own domains: https://evil.test",
        "Rejecting domain outside Corvane's own domains: https://HTTPS://api." + D0,
        "Rejecting domain outside Corvane's own domains: https://api." + D2 + ":8443",
    };
    EXPECT_EQ(log.messages(), messages);
}

class ApplyConfig : public ::testing::Test {
protected:
    core_test::Runtime rt;
    ApiManager manager = [] {
        ApiManager::Options options;
        options.cache_path = std::optional<std::filesystem::path>();
        return ApiManager::create(std::move(options));
    }();
};

TEST_F(ApplyConfig, FreshManager) {
    EXPECT_EQ(rt.run(manager.current_base_url()), "https://api." + D0);
    EXPECT_EQ(rt.run(manager.website_url()), std::nullopt);
    EXPECT_EQ(rt.run(manager.all_domain_urls()), corvane_core::built_in_api_urls());
}

TEST_F(ApplyConfig, MixedListLeavesTheAcceptedEntry) {
    core_test::LogCapture log;
    ExternalDomainConfig config;
    config.domains = {"http://api." + D0, "api." + D2, "https://evil.test"};
    rt.run(manager.apply_domain_config(config));
    const auto [entries, current] = rt.run(manager.snapshot());
    EXPECT_EQ(entries, (std::vector<DomainEntry>{{"https://api." + D2, 0}}));
    EXPECT_EQ(current, 0u);
    const std::vector<std::string> messages = {
        "Rejecting non-HTTPS domain from config: http://api." + D0,
        "Rejecting domain outside Corvane's own domains: https://evil.test",
        "Loaded 1 domains from config: [\"https://api." + D2 + "\"]",
    };
    EXPECT_EQ(log.messages(), messages);
    EXPECT_EQ(rt.run(manager.current_base_url()), "https://api." + D2);
}

TEST_F(ApplyConfig, RejectedDomainsKeepTheListWebsiteUrlsStillApply) {
    ExternalDomainConfig config;
    config.domains = {"https://evil.test"};
    config.website_urls = {"https://www." + D0, "https://evil.test", "http://www." + D1, "https://sync." + D3};
    core_test::LogCapture log;
    rt.run(manager.apply_domain_config(config));
    EXPECT_EQ(rt.run(manager.all_domain_urls()), corvane_core::built_in_api_urls());
    const std::vector<std::string> messages = {
        "Rejecting domain outside Corvane's own domains: https://evil.test",
        "All domains from config were rejected, keeping defaults",
        "Rejecting website URL outside Corvane's own domains: https://evil.test",
        "Rejecting website URL outside Corvane's own domains: http://www." + D1,
        "Loaded 2 website URLs from config",
    };
    EXPECT_EQ(log.messages(), messages);

    // No lists at all: nothing changes and nothing is logged; an empty
    // website list empties it.
    log.clear();
    rt.run(manager.apply_domain_config(ExternalDomainConfig{std::vector<std::string>{}, std::nullopt}));
    EXPECT_TRUE(log.messages().empty());
    ExternalDomainConfig empty_sites;
    empty_sites.website_urls = std::vector<std::string>{};
    rt.run(manager.apply_domain_config(empty_sites));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Loaded 0 website URLs from config"});
}

TEST_F(ApplyConfig, UrlListsInLogLinesAreQuotedAndSafe) {
    EXPECT_EQ(corvane_core::format_url_list({}), "[]");
    EXPECT_EQ(corvane_core::format_url_list({"https://a.test", "https://b.test"}),
              R"(["https://a.test", "https://b.test"])");
    // A line break in a downloaded entry cannot start a log line of its own.
    core_test::LogCapture log;
    ExternalDomainConfig config;
    config.domains = {"https://api." + D0 + "/\nforged"};
    rt.run(manager.apply_domain_config(config));
    for (const auto& line : log.lines()) EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
}

TEST(ApiManagerInstance, OneManagerForTheWholeProcess) {
    std::vector<const ApiManager*> seen(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &*corvane_core::API_MANAGER; });
    for (auto& t : threads) t.join();
    for (const auto* m : seen) EXPECT_EQ(m, seen[0]);
    core_test::Runtime rt(1);
    EXPECT_EQ(rt.run(corvane_core::API_MANAGER->current_base_url()), "https://api." + D0);

    // A copy shares the list and the client with the original.
    const ApiManager copy = *corvane_core::API_MANAGER;
    EXPECT_EQ(copy.client(), corvane_core::API_MANAGER->client());
}

TEST_F(ApplyConfig, ACopySeesEveryChangeOfTheOriginal) {
    const ApiManager copy = manager;
    ExternalDomainConfig config;
    config.domains = {"api." + D1};
    config.website_urls = std::vector<std::string>{};
    rt.run(manager.apply_domain_config(config));
    EXPECT_EQ(rt.run(copy.current_base_url()), "https://api." + D1);
    EXPECT_EQ(copy.cache_path(), manager.cache_path());
}
