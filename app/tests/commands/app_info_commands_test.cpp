// Version, API base, website address, links, update check, usage events.

#include "support/app_fixture.hpp"

using namespace app_test;
using nlohmann::json;

namespace {

class AppInfo : public AppTest {
protected:
    void use_domain(const std::string& host) {
        corvane_core::ExternalDomainConfig config;
        config.domains = std::vector<std::string>{host};
        run(api.apply_domain_config(config));
    }
};

TEST_F(AppInfo, VersionAndBase) {
    EXPECT_EQ(ok("get_app_config"), R"({"version":"1.0.4","api_base":"https://)" + H0 + R"("})");
    EXPECT_EQ(ok("get_api_base_url"), "\"https://" + H0 + "\"");
    use_domain(H1);
    EXPECT_EQ(ok("get_app_config"), R"({"version":"1.0.4","api_base":"https://)" + H1 + R"("})");
}

TEST_F(AppInfo, WebsiteDerivedFromTheBase) {
    const std::string d0(corvane_core::OWN_BASE_DOMAINS[0]);
    const std::string d3(corvane_core::OWN_BASE_DOMAINS[3]);
    const std::pair<std::string, std::string> cases[] = {
        {"api." + d0, "https://" + d0},
        {"sync." + d3, "https://" + d3},
        {"edge." + d0, "https://edge." + d0},
        {"api.sync." + d3, "https://" + d3},
    };
    for (const auto& [host, website] : cases) {
        use_domain(host);
        EXPECT_EQ(ok("get_website_url"), "\"" + website + "\"") << host;
    }
}

TEST_F(AppInfo, OnlyOwnSitesAreOpened) {
    const std::string d0(corvane_core::OWN_BASE_DOMAINS[0]);
    const std::string d3(corvane_core::OWN_BASE_DOMAINS[3]);
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"https://" + d0 + "/reset-password", "https://" + d0 + "/reset-password"},
        {"https://WWW." + d0 + ":443", "https://www." + d0 + "/"},
        {"http://" + d0 + "/", std::nullopt},
        {"https://" + d0 + ":8443/", std::nullopt},
        {"https://user@" + d0 + "/", std::nullopt},
        {"https://93.184.216.34/", std::nullopt},
        {"not a url", std::nullopt},
        {"https://evil" + d0 + "/", std::nullopt},
        {"https://sync." + d3 + "/", std::nullopt},
    };
    std::vector<std::string> expected_opened;
    for (const auto& [link, normalised] : cases) {
        auto outcome = invoke("open_url", json{{"url", link}});
        if (normalised) {
            EXPECT_EQ(outcome, Outcome("null")) << link;
            expected_opened.push_back(*normalised);
        } else {
            EXPECT_EQ(outcome, Outcome(std::unexpected("Internal error: This link can't be opened"))) << link;
        }
    }
    EXPECT_EQ(opened, expected_opened);
}

TEST_F(AppInfo, ARefusedLinkIsLoggedOnOneLine) {
    EXPECT_FALSE(invoke("open_url", json{{"url", "https://x.example/\nFAKE LINE\x7f\xc2\x85\u2028\u202e"}}));
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0],
              "Refusing to open a link outside the allowed sites: https://x.example/\\nFAKE "
              "LINE\\x7f\\u{85}\\u{2028}\\u{202e}");
    EXPECT_EQ(log.lines()[0].find("WARN  corvane_lib::commands]"), 22u);
}

TEST_F(AppInfo, AFailedOpenCarriesTheCode) {
    opener_result = std::unexpected(uint64_t{2});
    EXPECT_EQ(err("open_url", json{{"url", "https://" + std::string(corvane_core::OWN_BASE_DOMAINS[1])}}),
              "Internal error: ShellExecuteW failed with code 2");
}

TEST_F(AppInfo, UpdateCheckPassesTheDocumentOnSorted) {
    backend.on(H0, "GET", "/v2/version/windows/info", Reply{200, json_type(), R"({"latest":"1.1.0","force":false})"});
    EXPECT_EQ(ok("check_update"), R"({"force":false,"latest":"1.1.0"})");
    EXPECT_EQ(backend.requests().at(0).target, "/v2/version/windows/info?v=1.0.4");
    backend.on(H0, "GET", "/v2/version/windows/info", Reply{500, json_type(), R"({"error":"x"})"});
    EXPECT_EQ(ok("check_update"), R"({"error":"x"})");
}

TEST_F(AppInfo, UsageEventsBody) {
    backend.on(H0, "POST", "/v2/analytics/events", Reply{204, json_type(), ""});
    EXPECT_EQ(ok("track_events", json{{"userId", "anon-1"}, {"events", json{{"n", 5}}}}), "null");
    EXPECT_EQ(backend.requests().at(0).body, R"({"events":{"n":5},"platform":"windows","userId":"anon-1"})");
    EXPECT_EQ(err("track_events", json{{"userId", "anon-1"}}),
              "invalid args `events` for command `track_events`: command track_events missing required key events");
}

}  // namespace
