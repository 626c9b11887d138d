#include "api_manager/triage.hpp"
#include "../support/async_test.hpp"
#include "api_manager/core_error.hpp"

#include <gtest/gtest.h>

using corvane_core::check_domain_usable;
using corvane_core::CoreError;
using corvane_core::is_network_failure;

TEST(CoreErrorDisplay, EveryVariantHasItsText) {
    const struct {
        CoreError error;
        const char* text;
    } cases[] = {
        {CoreError::Auth{"Invalid credentials"}, "Authentication error: Invalid credentials"},
        {CoreError::SessionExpired{}, "SESSION_EXPIRED: Your session has expired. Please sign in again."},
        {CoreError::ServerGone{"srv-42"},
         "SERVER_GONE:srv-42: This server is no longer available. Please choose another location."},
        {CoreError::ServerGone{std::nullopt},
         "SERVER_GONE:: This server is no longer available. Please choose another location."},
        {CoreError::Network{"All API domains are unreachable"}, "Network error: All API domains are unreachable"},
        {CoreError::Vpn{"x"}, "VPN error: x"},
        {CoreError::Storage{"x"}, "Storage error: x"},
        {CoreError::Service{"x"}, "Service error: x"},
        {CoreError::Internal{"x"}, "Internal error: x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.fmt(), c.text);
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
    }
}

TEST(CheckDomainUsable, StatusAndContentTypeTable) {
    const std::optional<std::string_view> none;
    const struct {
        uint16_t status;
        std::optional<std::string_view> content_type;
        bool usable;
    } cases[] = {
        {503, "application/json", true},
        {503, "text/plain", false},
        {503, none, false},
        {503, "text/pl\xc3\xa4in", false},               // a non-ASCII byte counts as no type
        {502, "application/json; charset=\xff", false},  // ... even one that begins as JSON
        {429, "text/html", false},
        {429, "text/plain", true},
        {429, none, true},
        {451, "text/html", false},
        {403, "  TEXT/HTML; charset=UTF-8", false},
        {403, "\ttext/html", false},
        {403, "text/htm", true},  // eight characters: not HTML
        {403, "application/json", true},
        {200, "text/html", true},
        {404, "text/html", true},
        {500, "text/html", true},
        {500, none, true},
        {501, "text/html", true},
        {505, "text/html", true},
        {519, "text/html", true},
        {531, "text/html", true},
        {502, "text/html", false},
        {504, none, false},
        {520, "text/plain", false},
        {530, "text/html", false},
        {502, "application/json", true},
        {530, "APPLICATION/JSON", true},
        {522, "application/problem+json", false},  // not application/json
    };
    for (const auto& c : cases) {
        auto result = check_domain_usable(c.status, c.content_type);
        EXPECT_EQ(result.has_value(), c.usable) << c.status << " " << c.content_type.value_or("(none)");
        if (!result) {
            EXPECT_EQ(result.error().fmt(), fmt::format("Network error: domain unusable: HTTP {}", c.status));
            EXPECT_TRUE(is_network_failure(result.error()));
        }
    }
}

TEST(CheckDomainUsable, OnlyTheFirstContentTypeCounts) {
    corvane_core::http::Response r{502, {{"content-type", "application/json"}, {"Content-Type", "text/html"}}, ""};
    EXPECT_TRUE(check_domain_usable(r).has_value());
    r.headers = {{"Content-Type", "text/html"}, {"content-type", "application/json"}};
    EXPECT_FALSE(check_domain_usable(r).has_value());
}

TEST(IsNetworkFailure, VariantAndTextTable) {
    const struct {
        CoreError error;
        bool network;
    } cases[] = {
        {CoreError::Network{"domain unusable: HTTP 451"}, true},
        {CoreError::Network{"error sending request for url (https://x/): operation timed out"}, true},
        {CoreError::Network{"Timeout"}, false},      // case counts
        {CoreError::Network{"disconnected"}, true},  // holds "connect"
        {CoreError::Network{"dns error"}, true},
        {CoreError::Network{"Connection refused"}, true},
        {CoreError::Network{"No address associated with hostname"}, true},
        {CoreError::Network{"request timeout"}, true},
        {CoreError::Network{"could not decode the body"}, false},
        {CoreError::Network{"Domain unusable: HTTP 502"}, false},
        {CoreError::Vpn{"connect failed"}, false},
        {CoreError::Auth{"timed out"}, false},
        {CoreError::SessionExpired{}, false},
        {CoreError::ServerGone{std::nullopt}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_network_failure(c.error), c.network) << c.error.fmt();
}

// Real failures of the HTTP client, as the back-end calls would wrap them.
class TransportFailures : public ::testing::Test {
protected:
    core_test::Runtime rt;
    fake_backend::FakeBackend backend{{"api.triage.test"}};

    std::shared_ptr<corvane_core::http::Client> client(std::chrono::milliseconds limit) {
        corvane_core::http::ClientConfig config;
        config.timeout = limit;
        return corvane_core::http::Client::create(config, core_test::transport_for(backend)).value();
    }
};

TEST_F(TransportFailures, ClosedPortTimeoutAndGatewayPageAreNetworkFailures) {
    auto c = client(std::chrono::milliseconds(400));
    const uint16_t closed = fake_backend::closed_loopback_port();
    auto refused = rt.run(c->get(fmt::format("https://127.0.0.1:{}/v2/mobile/auth/me", closed)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              fmt::format("error sending request for url (https://127.0.0.1:{}/v2/mobile/auth/me): tcp connect error: "
                          "Connection refused (os error 111)",
                          closed));
    EXPECT_TRUE(is_network_failure(CoreError::Network{refused.error()}));

    fake_backend::SilentServer silent;
    auto timed_out = rt.run(c->get(fmt::format("https://127.0.0.1:{}/", silent.port())));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(),
              fmt::format("error sending request for url (https://127.0.0.1:{}/): operation timed out", silent.port()));
    EXPECT_TRUE(is_network_failure(CoreError::Network{timed_out.error()}));

    backend.on("api.triage.test", "GET", "/v2/mobile/auth/me",
               {502, "text/html; charset=utf-8", "<html><body>Bad gateway</body></html>"});
    // A handshake on a loaded machine may take longer than the short limit above.
    auto page = rt.run(client(std::chrono::seconds(30))->get("https://api.triage.test/v2/mobile/auth/me"));
    ASSERT_TRUE(page) << page.error();
    auto usable = check_domain_usable(*page);
    ASSERT_FALSE(usable);
    EXPECT_EQ(usable.error().fmt(), "Network error: domain unusable: HTTP 502");
    EXPECT_TRUE(is_network_failure(usable.error()));

    // A slow body counts as well: the head arrived, the body timed out.
    backend.on("api.triage.test", "GET", "/slow", {200, "application/json", "{}", std::chrono::milliseconds(2000)});
    auto slow = rt.run(c->get("https://api.triage.test/slow"));
    ASSERT_FALSE(slow);
    EXPECT_TRUE(is_network_failure(CoreError::Network{slow.error()})) << slow.error();
}

TEST_F(TransportFailures, UnusableAnswerOverTheWireKeepsRawContentType) {
    auto c = client(std::chrono::seconds(5));
    backend.on("api.triage.test", "GET", "/odd", {503, "text/pl\xc3\xa4in", "busy"});
    auto odd = rt.run(c->get("https://api.triage.test/odd"));
    ASSERT_TRUE(odd) << odd.error();
    EXPECT_FALSE(check_domain_usable(*odd));
    backend.on("api.triage.test", "GET", "/json", {503, "application/json", R"({"error":"maintenance"})"});
    auto json = rt.run(c->get("https://api.triage.test/json"));
    ASSERT_TRUE(json) << json.error();
    EXPECT_TRUE(check_domain_usable(*json));
}
