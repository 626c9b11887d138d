#include "../support/async_test.hpp"
#include "api_manager/app_config.hpp"
#include "api_manager/core_error.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>

using namespace std::chrono_literals;
using corvane_core::ApiManager;
namespace http = corvane_core::http;

namespace {

const std::string kHost = "api.client.test";
const std::string kOther = "api.other.test";
const std::string kHealthPath = "/v2/user/healthcheck";

class HttpClientTest : public ::testing::Test {
protected:
    fake_backend::FakeBackend backend{{kHost, kOther}};
    core_test::Runtime rt;

    std::shared_ptr<http::Client> client(http::ClientConfig config = {}) {
        return http::Client::create(std::move(config), core_test::transport_for(backend)).value();
    }
    ApiManager manager(std::optional<std::string> version = std::nullopt) {
        ApiManager::Options options;
        options.transport = core_test::transport_for(backend);
        options.cache_path = std::optional<std::filesystem::path>();
        options.app_version = std::move(version);
        return ApiManager::create(std::move(options));
    }
};

}  // namespace

TEST(AppVersion, EmbeddedDocumentAndItsFallback) {
    EXPECT_EQ(corvane_core::app_version(), CORVANE_APP_VERSION);
    const struct {
        const char* document;
        const char* version;
    } cases[] = {
        {R"({"identifier":"com.corvane.app","version":"2.3.4"})", "2.3.4"},
        {R"({"identifier":"com.corvane.app"})", "0.0.0"},
        {R"({"version":7})", "0.0.0"},
        {R"(["version","1.0.0"])", "0.0.0"},
        {R"({"version":"1.0.0",)", "0.0.0"},
        {"", "0.0.0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(corvane_core::version_from_config_document(c.document), c.version) << c.document;
}

TEST_F(HttpClientTest, SharedClientSendsTheFixedHeaders) {
    const struct {
        std::optional<std::string> version;
        std::string expected;
    } cases[] = {
        {std::nullopt, CORVANE_APP_VERSION},
        {corvane_core::version_from_config_document(R"({"identifier":"com.corvane.app"})"), "0.0.0"},
    };
    for (const auto& c : cases) {
        backend.clear_requests();
        auto m = manager(c.version);
        auto answer = rt.run(m.client()->get("https://" + kHost + "/v2/mobile/auth/me"));
        ASSERT_TRUE(answer) << answer.error();
        const auto recorded = backend.requests().at(0);
        EXPECT_EQ(recorded.header("User-Agent"), "Corvane-Desktop/" + c.expected + " (windows)");
        EXPECT_EQ(recorded.header("X-Client-Caps"), "xhttp");
        EXPECT_EQ(recorded.header("X-App-Version"), c.expected);
        EXPECT_EQ(recorded.header("X-App-Platform"), "windows");
        EXPECT_EQ(recorded.sni, kHost);
    }
}

TEST_F(HttpClientTest, ProbeSendsNoneOfTheFixedHeaders) {
    auto m = manager();
    backend.on(kHost, "HEAD", "/v2/user/healthcheck", {401, "application/json"});
    EXPECT_TRUE(rt.run(m.probe_domain("https://" + kHost)));
    const auto recorded = backend.requests().at(0);
    EXPECT_EQ(recorded.method, "HEAD");
    EXPECT_EQ(recorded.target, "/v2/user/healthcheck");
    for (const char* name : {"User-Agent", "X-Client-Caps", "X-App-Version", "X-App-Platform"}) {
        EXPECT_FALSE(recorded.header(name)) << name;
    }
}

TEST_F(HttpClientTest, ProbeIsHealthyOn2xxAnd401Only) {
    auto m = manager();
    const std::string base = "https://" + kHost;
    const struct {
        std::string base;
        uint16_t status;
        bool healthy;
        std::string target;  // what the fake saw; empty: no request at all
    } cases[] = {
        {base, 200, true, kHealthPath},
        {base, 204, true, kHealthPath},
        {base, 299, true, kHealthPath},
        {base, 401, true, kHealthPath},
        {base, 302, false, kHealthPath},  // not followed
        {base, 403, false, kHealthPath},
        {base, 404, false, kHealthPath},
        {base, 500, false, kHealthPath},
        {base, 503, false, kHealthPath},
        {base + "/", 200, true, "/" + kHealthPath},  // nothing added or removed
        {base + ":99999", 200, false, ""},
    };
    for (const auto& c : cases) {
        backend.clear_requests();
        backend.on(kHost, "HEAD", c.target.empty() ? kHealthPath : c.target,
                   fake_backend::Reply(c.status, "application/json").with_header("Location", "https://" + kOther));
        EXPECT_EQ(rt.run(m.probe_domain(c.base)), c.healthy) << c.base << " " << c.status;
        const auto recorded = backend.requests();
        if (c.target.empty()) {
            EXPECT_TRUE(recorded.empty()) << c.base;
        } else {
            ASSERT_EQ(recorded.size(), 1u) << c.base << " " << c.status;
            EXPECT_EQ(recorded[0].target, c.target);
        }
    }
}

TEST(HttpClientBuild, HeaderValuesThatCannotBeSentRefuseTheClient) {
    http::ClientConfig config;
    config.default_headers = {{"X-App-Version", "1.0\n"}};
    auto refused = http::Client::create(config);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(http::mentions_bad_answer_word(refused.error()));

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ApiManager::Options options;
    options.app_version = "1.0.0\x01";
    options.cache_path = std::optional<std::filesystem::path>();
    EXPECT_DEATH((void)ApiManager::create(options), "Failed to create HTTP client");
}

TEST(HttpClientBuild, NoThreadLeftIsAFailureToBuildNotACrash) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user that may start no thread";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto build_without_threads = [] {
        const rlimit none{0, 0};
        if (::setrlimit(RLIMIT_NPROC, &none) != 0 || ::setuid(65534) != 0) std::_Exit(2);
        auto refused = http::Client::create({});
        std::_Exit(!refused && !http::mentions_bad_answer_word(refused.error()) ? 0 : 1);
    };
    EXPECT_EXIT(build_without_threads(), ::testing::ExitedWithCode(0), "");
}

TEST_F(HttpClientTest, UntrustedCertificateIsANetworkFailure) {
    const std::string stranger = "api.stranger.test";  // not named in the fake's certificate
    const struct {
        http::TestTransport transport;
        std::string host;
    } cases[] = {
        // The system bundle, which does not know the fake's CA.
        {{"", backend.connect_to()}, kHost},
        // The fake's CA, but a certificate for other names.
        {{backend.ca_file(), {fake_backend::FakeBackend::connect_to_entry(stranger, backend.port())}}, stranger},
    };
    for (const auto& c : cases) {
        auto client = http::Client::create({}, c.transport).value();
        auto answer = rt.run(client->get("https://" + c.host + "/"));
        ASSERT_FALSE(answer) << c.host;
        EXPECT_TRUE(answer.error().starts_with("error sending request for url (https://" + c.host + "/): tls error"))
            << answer.error();
        EXPECT_TRUE(corvane_core::is_network_failure(corvane_core::CoreError::Network{answer.error()}));
        EXPECT_FALSE(http::mentions_bad_answer_word(answer.error())) << answer.error();
    }
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(HttpClientTest, RequestsExactlyTheParsedUrlAndFollowsNoRedirect) {
    auto c = client();
    backend.on(kHost, "GET", "/@" + kOther + "/x",
               fake_backend::Reply(302, "text/plain", "").with_header("Location", "https://" + kOther + "/y"));
    auto answer = rt.run(c->get("https://" + kHost + "\\@" + kOther + "/x"));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 302);
    EXPECT_EQ(answer->header("location"), "https://" + kOther + "/y");
    const auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].host, kHost);
    EXPECT_EQ(requests[0].target, "/@" + kOther + "/x");

    auto not_a_url = rt.run(c->get("https://" + kHost + ":99999/"));
    ASSERT_FALSE(not_a_url);
    EXPECT_FALSE(corvane_core::is_network_failure(corvane_core::CoreError::Network{not_a_url.error()}))
        << not_a_url.error();
}

TEST_F(HttpClientTest, MethodsBodiesAndConnectionReuse) {
    auto c = client();
    backend.on(kHost, "POST", "/v2/mobile/auth/login", {200, "application/json", R"({"ok":true})"});
    backend.on(kHost, "PUT", "/v2/mobile/auth/update-alert-email", {200, "application/json", "{}"});
    backend.on(kHost, "POST", "/v2/mobile/auth/logout", {204, ""});

    auto login = rt.run(c->send({"POST",
                                 "https://" + kHost + "/v2/mobile/auth/login",
                                 {{"Content-Type", "application/json"}},
                                 R"({"email":"a@b.test"})",
                                 {}}));
    ASSERT_TRUE(login) << login.error();
    EXPECT_EQ(login->body.value(), R"({"ok":true})");
    auto put = rt.run(c->send({"PUT",
                               "https://" + kHost + "/v2/mobile/auth/update-alert-email",
                               {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}},
                               "{}",
                               {}}));
    ASSERT_TRUE(put) << put.error();
    auto logout = rt.run(c->send({"POST", "https://" + kHost + "/v2/mobile/auth/logout", {}, std::nullopt, {}}));
    ASSERT_TRUE(logout) << logout.error();
    EXPECT_EQ(logout->status, 204);

    const auto r = backend.requests();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].method, "POST");
    EXPECT_EQ(r[0].body, R"({"email":"a@b.test"})");
    EXPECT_EQ(r[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(r[0].header("Expect"));
    EXPECT_EQ(r[1].method, "PUT");
    EXPECT_EQ(r[1].body, "{}");
    EXPECT_EQ(r[1].header("Authorization"), "Bearer t");
    EXPECT_EQ(r[2].header("Content-Length"), "0");
    EXPECT_FALSE(r[2].header("Content-Type"));
    // One connection for all three calls.
    EXPECT_EQ(r[0].connection, r[1].connection);
    EXPECT_EQ(r[1].connection, r[2].connection);
}

TEST_F(HttpClientTest, BodyCapAndCutBodyAreBodyFailures) {
    http::ClientConfig config;
    config.max_body_bytes = 1000;
    auto c = client(config);
    backend.on(kHost, "GET", "/big", {200, "application/json", std::string(2000, 'x')});
    auto big = rt.run(c->get("https://" + kHost + "/big"));
    ASSERT_TRUE(big) << big.error();
    EXPECT_EQ(big->status, 200);
    ASSERT_FALSE(big->body);
    EXPECT_EQ(big->body.error(), "error reading response body: the body exceeds the limit of 1000 bytes");

    backend.on(kHost, "GET", "/cut", fake_backend::Reply(200, "application/json", std::string(400, 'y')).cut());
    auto cut = rt.run(c->get("https://" + kHost + "/cut"));
    ASSERT_TRUE(cut) << cut.error();
    ASSERT_FALSE(cut->body);
    EXPECT_TRUE(cut->body.error().starts_with("error reading response body: ")) << cut->body.error();
    EXPECT_FALSE(http::mentions_bad_answer_word(cut->body.error())) << cut->body.error();
}

TEST_F(HttpClientTest, CancelledRequestIsDroppedAtOnce) {
    auto c = client();
    backend.on(kHost, "GET", "/slow", {200, "application/json", "{}", 10s});
    auto signal = std::make_shared<asio::cancellation_signal>();
    std::promise<http::Result> done;
    const auto started = std::chrono::steady_clock::now();
    asio::co_spawn(rt.io(), c->get("https://" + kHost + "/slow"),
                   asio::bind_cancellation_slot(
                       signal->slot(), [&](std::exception_ptr, http::Result r) { done.set_value(std::move(r)); }));
    ASSERT_TRUE(backend.wait_for_requests(1, 5s));
    asio::post(rt.io(), [signal] { signal->emit(asio::cancellation_type::terminal); });
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    auto result = future.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "error sending request for url (https://" + kHost + "/slow): request cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(backend.wait_for_abandoned(1, 2s));
}
