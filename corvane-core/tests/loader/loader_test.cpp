#include "../support/async_test.hpp"
#include "api_manager/domain_lists.hpp"
#include "api_manager/url.hpp"
#include "corvane_core/deployment_values.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace std::chrono_literals;
using corvane_core::ApiManager;
using corvane_core::DomainEntry;
using fake_backend::Reply;

namespace {

// Longer than any test runs: an answer delayed this long never comes.
constexpr auto kNever = std::chrono::minutes(10);

const std::string D0(corvane_core::OWN_BASE_DOMAINS[0]);
const std::string D1(corvane_core::OWN_BASE_DOMAINS[1]);
const std::string D2(corvane_core::OWN_BASE_DOMAINS[2]);
const std::string D3(corvane_core::OWN_BASE_DOMAINS[3]);
const std::string kHealth = "/v2/user/healthcheck";

struct Source {
    std::string host;
    std::string path;
};

Source source(size_t i) {
    auto u = corvane_core::url::parse(corvane_core::deployment::kDomainConfigSources[i]).value();
    return {u.host, u.path};
}
const Source kCdn = source(0);
const Source kMirror = source(1);
const Source kGist = source(2);

std::vector<std::string> all_hosts() {
    std::vector<std::string> hosts = {kCdn.host, kMirror.host, kGist.host};
    for (const auto& url : corvane_core::built_in_api_urls()) hosts.push_back(url.substr(8));
    hosts.push_back("www." + D0);
    hosts.push_back("www." + D1);
    return hosts;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class Loader : public ::testing::Test {
protected:
    fake_backend::FakeBackend backend{all_hosts()};
    core_test::Runtime rt;
    core_test::TempDir dir;
    std::filesystem::path cache = dir.path() / "com.corvane.app" / "domain_config.json";
    core_test::LogCapture log;

    ApiManager make(ApiManager::Limits limits = {}) {
        ApiManager::Options options;
        options.limits = limits;
        options.transport = core_test::transport_for(backend);
        options.cache_path = std::optional<std::filesystem::path>(cache);
        return ApiManager::create(std::move(options));
    }

    void load(const ApiManager& m) { rt.run(m.load_domain_config()); }

    void serve(const Source& s, Reply reply) { backend.on(s.host, "GET", s.path, std::move(reply)); }
    void healthy(const std::string& host) { backend.on(host, "HEAD", kHealth, {200, "application/json"}); }
    void unhealthy(const std::string& host) { backend.on(host, "HEAD", kHealth, {503, "text/plain"}); }
    size_t probes(const std::string& host) { return backend.count(host, "HEAD", kHealth); }
};

}  // namespace

TEST_F(Loader, FirstDocumentWinsAndTheOthersAreCancelledInFlight) {
    const std::string doc =
        R"({"domains":["api.)" + D1 + R"(","https://evil.test"],"website_urls":["https://www.)" + D0 + R"("]})";
    serve(kCdn, {200, "application/json", R"({"domains":["api.)" + D2 + R"("]})", kNever});
    serve(kMirror, {200, "application/json", R"({"domains":["api.)" + D2 + R"("]})", kNever});
    serve(kGist, {200, "application/json", fake_backend::gist_answer(doc), 200ms});
    healthy("api." + D1);
    backend.on("www." + D0, "HEAD", "/", {200, "text/html"});
    // No limit ends the slow sources either: the load ends only because
    // the first document won (a load that waited for them would not end).
    ApiManager::Limits limits;
    limits.loader = std::chrono::hours(1);
    auto m = make(limits);

    load(m);
    EXPECT_EQ(rt.run(m.all_domain_urls()), std::vector<std::string>{"https://api." + D1});
    EXPECT_EQ(rt.run(m.website_url()), "https://www." + D0);
    // Cached exactly as received, the rejected entry included.
    EXPECT_EQ(read_file(cache),
              R"({"domains":["api.)" + D1 + R"(","https://evil.test"],"website_urls":["https://www.)" + D0 + R"("]})");
    const std::vector<std::string> messages = {
        "Rejecting domain outside Corvane's own domains: https://evil.test",
        "Loaded 1 domains from config: [\"https://api." + D1 + "\"]",
        "Loaded 1 website URLs from config",
        "Domain config loaded from CDN",
        "Active domains: [\"https://api." + D1 + "\"]",
        "Primary domain https://api." + D1 + " is healthy",
        "Accessible website URL: https://www." + D0,
    };
    EXPECT_EQ(log.messages(), messages);

    // The slow sources were asked (and dropped); the loader's requests
    // carry none of the fixed headers, the website check all of them.
    for (const auto& r : backend.requests()) {
        if (r.host == kCdn.host || r.host == kMirror.host || r.host == kGist.host) {
            EXPECT_FALSE(r.header("User-Agent")) << r.host;
            EXPECT_FALSE(r.header("X-App-Version")) << r.host;
        }
        if (r.host == "www." + D0) {
            EXPECT_EQ(r.header("X-App-Platform"), "windows");
        }
    }
    EXPECT_EQ(backend.count(kCdn.host, "GET", kCdn.path), 1u);
    EXPECT_EQ(backend.count(kMirror.host, "GET", kMirror.path), 1u);
    EXPECT_TRUE(backend.wait_for_abandoned(2, 30s));  // their connections were dropped, not left to run
}

TEST_F(Loader, EmptyDomainsCountsAsAFailedSource) {
    serve(kCdn, {200, "application/json", R"({"domains":[],"website_urls":[]})"});
    serve(kMirror, {404, "text/plain", "no such file"});
    serve(kGist, {200, "application/json", fake_backend::gist_answer(R"({"domains":["api.)" + D2 + R"("]})"), 300ms});
    healthy("api." + D2);
    auto m = make();
    load(m);
    EXPECT_EQ(rt.run(m.all_domain_urls()), std::vector<std::string>{"https://api." + D2});
    EXPECT_EQ(read_file(cache), R"({"domains":["api.)" + D2 + R"("],"website_urls":null})");
    EXPECT_EQ(rt.run(m.website_url()), std::nullopt);  // no website list: no request, nothing chosen
}

TEST_F(Loader, NoSourceAndNoCacheKeepsTheBuiltInList) {
    serve(kCdn, {500, "text/html", "oops"});
    serve(kMirror, {200, "application/json", "not json"});
    serve(kGist, {200, "application/json", R"({"message":"Not Found"})"});
    healthy("api." + D0);
    auto m = make();
    load(m);
    EXPECT_EQ(rt.run(m.all_domain_urls()), corvane_core::built_in_api_urls());
    const std::vector<std::string> messages = {
        "Using hardcoded fallback domains",
        "Primary domain https://api." + D0 + " is healthy",
    };
    EXPECT_EQ(log.messages(), messages);
    EXPECT_EQ(probes("api." + D0), 1u);
    EXPECT_FALSE(std::filesystem::exists(cache));
}

TEST_F(Loader, SourcesThatNeverAnswerAreBoundedByTheLoaderLimit) {
    fake_backend::SilentServer silent;
    ApiManager::Options options;
    options.limits.loader = 300ms;
    options.transport = core_test::transport_for(backend);
    // Two sources never answer; the third answers well within the default
    // limit but after this one, so its document must not be taken.
    serve(kMirror, {200, "application/json", R"({"domains":["api.)" + D2 + R"("]})", 3s});
    for (const auto* s : {&kCdn, &kGist}) {
        options.transport->connect_to.insert(options.transport->connect_to.begin(),
                                             fake_backend::FakeBackend::connect_to_entry(s->host, silent.port()));
    }
    options.cache_path = std::optional<std::filesystem::path>(cache);
    healthy("api." + D0);
    auto m = ApiManager::create(std::move(options));
    load(m);
    EXPECT_EQ(log.messages().at(0), "Using hardcoded fallback domains");
    EXPECT_TRUE(backend.wait_for_abandoned(1, 30s));
}

TEST_F(Loader, CachedDocumentIsAppliedAndNotWrittenAgain) {
    std::filesystem::create_directories(cache.parent_path());
    const std::string cached = R"({ "domains": ["api.)" + D2 + R"(", "api.)" + D1 + R"("], "website_urls": null })";
    std::ofstream(cache) << cached;
    healthy("api." + D2);
    auto m = make();
    load(m);
    EXPECT_EQ(read_file(cache), cached);
    const std::vector<std::string> messages = {
        "Loaded 2 domains from config: [\"https://api." + D2 + "\", \"https://api." + D1 + "\"]",
        "Domain config loaded from cache",
        "Active domains: [\"https://api." + D2 + "\", \"https://api." + D1 + "\"]",
        "Primary domain https://api." + D2 + " is healthy",
    };
    EXPECT_EQ(log.messages(), messages);
}

TEST_F(Loader, RejectedDocumentIsStillCachedAndTheBuiltInListStays) {
    serve(kCdn, {200, "application/json", R"({"domains":["https://evil.test"],"website_urls":[]})"});
    healthy("api." + D0);
    auto m = make();
    load(m);
    EXPECT_EQ(read_file(cache), R"({"domains":["https://evil.test"],"website_urls":[]})");
    EXPECT_EQ(rt.run(m.all_domain_urls()), corvane_core::built_in_api_urls());
    const auto messages = log.messages();
    ASSERT_GE(messages.size(), 5u);
    EXPECT_EQ(messages[1], "All domains from config were rejected, keeping defaults");
    EXPECT_EQ(messages[2], "Loaded 0 website URLs from config");
    EXPECT_EQ(messages[3], "Domain config loaded from CDN");
    EXPECT_TRUE(messages[4].starts_with("Active domains: [\"https://api." + D0 + "\", \"https://sync." + D3 + "\""));
}

TEST_F(Loader, UnhealthyPrimarySwitchesToTheFirstHealthyAlternative) {
    const auto built_in = corvane_core::built_in_api_urls();
    unhealthy(built_in[0].substr(8));
    unhealthy(built_in[1].substr(8));
    healthy(built_in[2].substr(8));
    healthy(built_in[3].substr(8));
    auto m = make();
    load(m);
    const auto [entries, current] = rt.run(m.snapshot());
    EXPECT_EQ(current, 2u);
    EXPECT_EQ(probes(built_in[3].substr(8)), 0u);
    const std::vector<std::string> messages = {
        "Using hardcoded fallback domains",
        "Primary domain " + built_in[0] + " unreachable, trying alternatives...",
        "Switched to domain at startup: " + built_in[2],
    };
    EXPECT_EQ(log.messages(), messages);
}

TEST_F(Loader, UnhealthyOnlyEntryIsAnErrorAndChangesNothing) {
    serve(kCdn, {200, "application/json", R"({"domains":["api.)" + D1 + R"("]})"});
    unhealthy("api." + D1);
    auto m = make();
    load(m);
    const auto messages = log.messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2],
              "Primary domain https://api." + D1 + " unreachable, trying alternatives...");
    EXPECT_EQ(messages.back(), "All domains unreachable at startup");
    EXPECT_TRUE(log.lines().back().find(" ERROR corvane_core::api_manager] ") != std::string::npos);
    EXPECT_EQ(rt.run(m.snapshot()).second, 0u);
}

TEST_F(Loader, WebsiteChoice) {
    healthy("api." + D0);
    const std::string w0 = "https://www." + D0, w1 = "https://www." + D1;
    const auto doc = [&](std::vector<std::string> sites) {
        std::string list;
        for (const auto& s : sites) list += (list.empty() ? "\"" : ",\"") + s + "\"";
        return R"({"domains":["api.)" + D0 + R"("],"website_urls":[)" + list + "]}";
    };

    // A 404 within the window is reachable enough.
    serve(kCdn, {200, "application/json", doc({w0, w1})});
    backend.on("www." + D0, "HEAD", "/", {404, "text/html"});
    backend.on("www." + D1, "HEAD", "/", {200, "text/html"});
    auto m = make();
    load(m);
    EXPECT_EQ(rt.run(m.website_url()), w0);
    EXPECT_EQ(backend.count("www." + D1, "HEAD", "/"), 0u);

    // Every address 503: the first, with a warning.
    backend.on("www." + D0, "HEAD", "/", {503, "text/html"});
    backend.on("www." + D1, "HEAD", "/", {503, "text/html"});
    log.clear();
    auto m2 = make();
    load(m2);
    EXPECT_EQ(rt.run(m2.website_url()), w0);
    EXPECT_EQ(log.messages().back(), "No website URL reachable, using first as fallback");

    // The answer window, through the limits: an answer inside it counts
    // even when it is slow, one after it is too late.
    struct Late {
        const char* name;
        std::chrono::milliseconds window;
        std::chrono::milliseconds answer_after;
        std::string chosen;
    };
    const Late late[] = {
        {"slow answer inside the window", std::chrono::minutes(1), 300ms, w0},
        // Well inside the shipped window: only the one given here ends it.
        {"answer after the window", 300ms, 2s, w1},
    };
    for (const auto& c : late) {
        SCOPED_TRACE(c.name);
        backend.on("www." + D0, "HEAD", "/", {200, "text/html", "", c.answer_after});
        backend.on("www." + D1, "HEAD", "/", {200, "text/html"});
        log.clear();
        ApiManager::Limits limits;
        limits.website = c.window;
        auto m3 = make(limits);
        load(m3);
        EXPECT_EQ(rt.run(m3.website_url()), c.chosen);
        EXPECT_EQ(log.messages().back(), "Accessible website URL: " + c.chosen);
    }
}
