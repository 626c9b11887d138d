// Google sign-in end to end: the test plays the browser on the real
// loopback listener and the fake back end plays Google's token endpoint
// and the API.

#include "api_manager/url.hpp"
#include "auth/oauth_request.hpp"
#include "auth_fixture.hpp"
#include "support/machine.hpp"

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>

using namespace auth_test;
using namespace std::chrono_literals;
using corvane_core::auth::AuthResponse;
using corvane_core::auth::AuthTokens;
using corvane_core::auth::OAuthSettings;
namespace url = corvane_core::url;
using tcp = asio::ip::tcp;

namespace {

const std::string kTokenPath = "/token";
const std::string kGooglePath = "/v2/mobile/auth/google";
const OAuthSettings kSettings{"cid-1.apps.oauth.test", "client-secret-value", "https://accounts.oauth.test/o/auth",
                              "https://" + kGoogleTokenHost + kTokenPath};
const Reply kGoogleToken{200, json_type(), R"({"access_token":"google-access-value","expires_in":3599})"};
const Reply kBackendPair{200, json_type(), R"({"access_token":"acc-g","refresh_token":"ref-g"})"};

// What the browser was asked to open.
struct Consent {
    std::string url;
    std::string state;
    uint16_t port = 0;
};

// Sends `request` on a fresh connection and reads the answer to its end.
// Bounded: a listener that never answers fails the test instead of hanging.
// An empty request closes the sending side, unless the client is `silent`.
std::expected<std::string, std::error_code> browse(uint16_t port, const std::string& request, bool silent = false) {
    asio::io_context io;
    tcp::socket socket(io);
    std::error_code result;
    std::string answer;
    socket.async_connect({asio::ip::address_v4::loopback(), port}, [&](std::error_code ec) {
        if (ec) {
            result = ec;
            return;
        }
        asio::async_write(socket, asio::buffer(request), [&](std::error_code, size_t) {
            std::error_code ignored;
            if (request.empty() && !silent) socket.shutdown(tcp::socket::shutdown_send, ignored);
            asio::async_read(socket, asio::dynamic_buffer(answer), [&](std::error_code, size_t) {});
        });
    });
    io.run_for(20s);
    if (!io.stopped()) ADD_FAILURE() << "the listener did not close the connection";
    if (result) return std::unexpected(result);
    return answer;
}

// Runs `command` as the user nobody and gives back what it printed; bounded.
std::string run_as_nobody(const std::string& command) {
    const std::vector<std::string> args{"--reuid=65534", "--regid=65534", "--clear-groups", "bash", "-c", command};
    return test_support::run("/usr/bin/setpriv", args, std::chrono::seconds(30)).out;
}

// Another user's flood of a loopback port (the test tool loopback_flood,
// run as nobody), its report in a folder of its own that goes with it.
class Flood {
public:
    Flood(uint16_t port, int table_connections, int queued) {
        char pattern[] = "/tmp/corvane-flood-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return;
        folder_ = pattern;
        const std::vector<std::string> args{
            "--reuid=65534",        "--regid=65534",
            "--clear-groups",       (test_support::build_dir() / "bin" / "test-tools" / "loopback_flood").string(),
            std::to_string(port),   std::to_string(table_connections),
            std::to_string(queued), std::to_string(kFloodLimit.count())};
        process_.emplace("/usr/bin/setpriv", args, folder_ / "out", folder_ / "err");
    }
    ~Flood() {
        process_.reset();
        std::error_code ignored;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    std::string said() const { return test_support::read_file(folder_ / "out"); }
    std::string errors() const { return test_support::read_file(folder_ / "err"); }
    std::optional<int> wait(std::chrono::milliseconds limit) { return process_ ? process_->wait(limit) : std::nullopt; }

private:
    // The flood ends by itself once the port has listened this long.
    static constexpr std::chrono::seconds kFloodLimit{60};
    std::filesystem::path folder_;
    std::optional<test_support::Background> process_;
};

class GoogleSignIn : public AuthTest {
protected:
    std::promise<Consent> consent_promise;
    std::future<Consent> consent = consent_promise.get_future();
    size_t opened = 0;

    corvane_core::auth::GoogleSignInOptions options(std::chrono::milliseconds limit = 60s,
                                                    std::chrono::milliseconds request_limit = 20s) {
        corvane_core::auth::GoogleSignInOptions o;
        o.settings = kSettings;
        o.redirect_limit = limit;
        o.request_limit = request_limit;
        o.open_browser = [this](const std::string& address) -> std::expected<void, std::string> {
            ++opened;
            Consent c;
            c.url = address;
            auto parsed = url::parse(address);
            for (auto& [name, value] : url::parse_form(parsed ? parsed->query.value_or("") : "")) {
                if (name == "state") c.state = value;
                if (name == "redirect_uri")
                    c.port = static_cast<uint16_t>(std::stoi(value.substr(value.rfind(':') + 1)));
            }
            consent_promise.set_value(std::move(c));
            return {};
        };
        return o;
    }

    std::future<std::expected<AuthResponse, CoreError>> start(corvane_core::auth::GoogleSignInOptions o) {
        auto client = auth(std::move(o));
        return asio::co_spawn(rt.io(), client.google_sign_in(), asio::use_future);
    }
    Consent consent_url() {
        if (consent.wait_for(core_test::kWaitLimit) != std::future_status::ready) {
            ADD_FAILURE() << "the browser was never opened";
            std::abort();
        }
        return consent.get();
    }
    static std::expected<AuthResponse, CoreError> finish(std::future<std::expected<AuthResponse, CoreError>>& f) {
        if (f.wait_for(core_test::kWaitLimit) != std::future_status::ready) {
            ADD_FAILURE() << "sign-in did not finish";
            std::abort();
        }
        return f.get();
    }
    static std::string redirect(const std::string& query, const std::string& headers = "") {
        return "GET /?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
    }
    // The exchange and the sign-in, after a good redirect.
    std::expected<AuthResponse, CoreError> sign_in(std::string* page = nullptr) {
        auto flow = start(options());
        const Consent c = consent_url();
        auto answer = browse(c.port, redirect("state=" + c.state + "&code=4%2F0Ab"));
        if (page != nullptr && answer) *page = *answer;
        return finish(flow);
    }
    bool refused(uint16_t port) {
        auto again = browse(port, redirect("code=late"));
        return !again && again.error() == asio::error::connection_refused;
    }
};

}  // namespace

TEST_F(GoogleSignIn, ConsentRedirectExchangeAndBackEndSignIn) {
    backend.on(kGoogleTokenHost, "POST", kTokenPath, kGoogleToken);
    backend.on(H0, "POST", kGooglePath, kBackendPair);
    auto flow = start(options());
    const Consent c = consent_url();
    ASSERT_NE(c.port, 0);
    ASSERT_EQ(c.state.size(), 43u);

    auto page = browse(
        c.port, redirect("state=" + c.state + "&code=4%2F0AbC-d_e&scope=email", "Accept-Language: de-DE,fr;q=0.8\r\n"));
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_TRUE(page->starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "));
    EXPECT_NE(page->find("<h1>Connexion réussie</h1>"), std::string::npos);
    const auto result = finish(flow);
    ASSERT_TRUE(result) << result.error().fmt();
    EXPECT_EQ(result->access_token, "acc-g");
    EXPECT_EQ(opened, 1u);
    EXPECT_TRUE(refused(c.port));

    // The code exchange: form body in order, the verifier behind the challenge.
    ASSERT_EQ(backend.count(kGoogleTokenHost, "POST", kTokenPath), 1u);
    fake_backend::RecordedRequest token_request;
    for (const auto& r : backend.requests()) {
        if (r.host == kGoogleTokenHost) token_request = r;
    }
    EXPECT_EQ(token_request.header("Content-Type"), "application/x-www-form-urlencoded");
    const std::string verifier = token_request.body.substr(token_request.body.rfind("code_verifier=") + 14);
    EXPECT_EQ(token_request.body,
              "code=4%2F0AbC-d_e&client_id=cid-1.apps.oauth.test&client_secret=client-secret-value"
              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                  std::to_string(c.port) + "&grant_type=authorization_code&code_verifier=" + verifier);
    EXPECT_EQ(verifier.size(), 43u);
    EXPECT_EQ(
        c.url,
        "https://accounts.oauth.test/o/auth?client_id=cid-1.apps.oauth.test&redirect_uri=http%3A%2F%2F"
        "127.0.0.1%3A" +
            std::to_string(c.port) +
            "&response_type=code&scope=openid%20email%20profile&access_type=offline&prompt=consent&state=" + c.state +
            "&code_challenge=" + corvane_core::auth::code_challenge(verifier) + "&code_challenge_method=S256");

    // The back end got Google's token and its pair is stored.
    ASSERT_EQ(backend.count(H0, "POST", kGooglePath), 1u);
    for (const auto& r : backend.requests()) {
        if (r.path() == kGooglePath) {
            EXPECT_EQ(r.body, R"({"access_token":"google-access-value"})");
        }
    }
    EXPECT_EQ(corvane_core::auth::load_tokens(store).value(), (AuthTokens{"acc-g", "ref-g"}));
}

// Only a redirect with this sign-in's state ends the wait. Another page, an
// old tab's state, an empty or a silent connection of this user's gets the
// failure page (the silent one nothing, once its own limit is over), and
// the listener goes on to the real redirect.
TEST_F(GoogleSignIn, StrayConnectionsDoNotEndTheWait) {
    backend.on(kGoogleTokenHost, "POST", kTokenPath, kGoogleToken);
    backend.on(H0, "POST", kGooglePath, kBackendPair);
    const struct {
        std::string what;
        std::string request;
        bool silent;
        const char* page;  // empty: none
    } cases[] = {
        {"wrong state", redirect("state=forged&code=4%2F0Ab"), false, "Sign-in cancelled"},
        {"no state", redirect("code=4%2F0Ab"), false, "Sign-in cancelled"},
        {"not the redirect", "GET /favicon.ico HTTP/1.1\r\nAccept-Language: es\r\n\r\n", false,
         "Inicio de sesión cancelado"},
        {"nothing sent", "", false, "Sign-in cancelled"},
        {"silent", "", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        consent_promise = {};
        consent = consent_promise.get_future();
        // Only the silent client waits for its limit to run out.
        auto flow = start(options(60s, c.silent ? 500ms : 20s));
        const Consent consented = consent_url();
        auto stray = browse(consented.port, c.request, c.silent);
        ASSERT_TRUE(stray);
        if (*c.page == '\0') {
            EXPECT_EQ(*stray, "");
        } else {
            EXPECT_NE(stray->find(c.page), std::string::npos) << *stray;
        }
        auto page = browse(consented.port, redirect("state=" + consented.state + "&code=4%2F0Ab"));
        ASSERT_TRUE(page);
        EXPECT_NE(page->find("Signed in"), std::string::npos) << *page;
        auto result = finish(flow);
        ASSERT_TRUE(result) << result.error().fmt();
        EXPECT_TRUE(refused(consented.port));
    }
    EXPECT_EQ(backend.count(kGoogleTokenHost, "POST", kTokenPath), std::size(cases));
}

// A silent connection holds the listener only for its own limit: a redirect
// that comes meanwhile is served after it.
TEST_F(GoogleSignIn, ASilentClientCannotHoldTheListener) {
    backend.on(kGoogleTokenHost, "POST", kTokenPath, kGoogleToken);
    backend.on(H0, "POST", kGooglePath, kBackendPair);
    auto flow = start(options(60s, 500ms));
    const Consent c = consent_url();
    asio::io_context io;
    tcp::socket silent(io);
    silent.connect({asio::ip::address_v4::loopback(), c.port});
    auto page = browse(c.port, redirect("state=" + c.state + "&code=4%2F0Ab"));
    ASSERT_TRUE(page);
    EXPECT_NE(page->find("Signed in"), std::string::npos) << *page;
    ASSERT_TRUE(finish(flow));
    std::string got;
    std::error_code ended;
    asio::async_read(silent, asio::dynamic_buffer(got), [&](std::error_code ec, size_t) { ended = ec; });
    io.run_for(20s);
    EXPECT_EQ(ended, asio::error::eof);
    EXPECT_EQ(got, "");
}

// Google's refusal comes back with this sign-in's state and no code: that
// ends the wait.
TEST_F(GoogleSignIn, ARefusedConsentEndsTheWait) {
    auto flow = start(options());
    const Consent c = consent_url();
    auto page = browse(c.port, redirect("error=access_denied&state=" + c.state));
    ASSERT_TRUE(page);
    EXPECT_NE(page->find("Sign-in cancelled"), std::string::npos) << *page;
    auto result = finish(flow);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().fmt(), "Authentication error: No authorization code received");
    EXPECT_TRUE(refused(c.port));
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_TRUE(store.entries().empty());
}

// Another local user reads the state off the browser's command line and
// answers first with a code of their own: closed unread and unanswered, and
// the real redirect still signs in with the real code.
TEST_F(GoogleSignIn, AnotherUsersConnectionIsClosedUnansweredAndTheRedirectStillSignsIn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    backend.on(kGoogleTokenHost, "POST", kTokenPath, kGoogleToken);
    backend.on(H0, "POST", kGooglePath, kBackendPair);
    auto flow = start(options());
    const Consent c = consent_url();
    const std::string answered =
        run_as_nobody("exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(c.port) +
                      " && echo connected && printf \"GET /?state=%s&code=attacker-code HTTP/1.1\\r\\n\\r\\n\" " +
                      c.state + " >&3 && cat <&3");
    EXPECT_EQ(answered, "connected\n");

    auto page = browse(c.port, redirect("state=" + c.state + "&code=4%2F0Ab"));
    ASSERT_TRUE(page);
    EXPECT_NE(page->find("Signed in"), std::string::npos) << *page;
    const auto result = finish(flow);
    ASSERT_TRUE(result) << result.error().fmt();
    ASSERT_EQ(backend.count(kGoogleTokenHost, "POST", kTokenPath), 1u);
    for (const auto& r : backend.requests()) {
        if (r.host == kGoogleTokenHost) {
            EXPECT_TRUE(r.body.starts_with("code=4%2F0Ab&")) << r.body;
        }
    }
    EXPECT_EQ(corvane_core::auth::load_tokens(store).value(), (AuthTokens{"acc-g", "ref-g"}));
}

// Another local user floods the port: the socket tables grown by thousands
// of loopback connections of their own, and thousands of connections kept
// queued at the port, each one closed replaced at once. Each is closed at
// once, unanswered, and the real redirect, queued behind them, signs in
// within a limit that a check reading the whole table per connection
// would have run out several times over.
TEST_F(GoogleSignIn, AnotherUsersFloodDoesNotKeepTheRedirectOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    constexpr int kTableConnections = 3000;
    constexpr int kQueued = 3000;
    constexpr auto kFloodedLimit = 20s;
    backend.on(kGoogleTokenHost, "POST", kTokenPath, kGoogleToken);
    backend.on(H0, "POST", kGooglePath, kBackendPair);
    auto flow = start(options(kFloodedLimit));
    const Consent c = consent_url();

    Flood flood(c.port, kTableConnections, kQueued);
    ASSERT_TRUE(test_support::eventually([&] { return flood.said().starts_with("flooding\n"); }, 30s))
        << flood.said() << flood.errors();

    auto page = browse(c.port, redirect("state=" + c.state + "&code=4%2F0Ab"));
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_NE(page->find("Signed in"), std::string::npos) << *page;
    const auto result = finish(flow);
    EXPECT_TRUE(result) << result.error().fmt();

    // The flood was kept up until the listener closed, and got nothing
    // from it.
    EXPECT_EQ(flood.wait(30s), 0) << flood.errors();
    long closed = -1, answered = -1;
    EXPECT_EQ(std::sscanf(flood.said().c_str(), "flooding\nclosed %ld answered %ld", &closed, &answered), 2)
        << flood.said();
    EXPECT_GT(closed, 0);
    EXPECT_EQ(answered, 0);
}

TEST_F(GoogleSignIn, NoRedirectWithinTheLimit) {
    auto flow = start(options(1ms));
    const Consent c = consent_url();
    auto result = finish(flow);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().fmt(), "Authentication error: Google sign-in timed out");
    EXPECT_TRUE(refused(c.port));
}

TEST_F(GoogleSignIn, TokenEndpointAnswers) {
    const struct {
        Reply reply;
        const char* expected;
    } cases[] = {
        {{400, json_type(), R"({"error":"invalid_grant","error_description":"Bad Request"})"},
         "Authentication error: Google token exchange failed: Bad Request"},
        {{200, "text/html", "<html>captive portal</html>"},
         "Network error: Failed to parse token response: expected value at line 1 column 1"},
        {{200, json_type(), R"({"access_token":["x"]})"},
         "Authentication error: Google token exchange failed: unknown error"},
    };
    for (const auto& c : cases) {
        consent_promise = {};
        consent = consent_promise.get_future();
        backend.on(kGoogleTokenHost, "POST", kTokenPath, c.reply);
        auto r = sign_in();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().fmt(), c.expected);
    }
    EXPECT_EQ(backend.count(H0, "POST", kGooglePath), 0u);
}

TEST_F(GoogleSignIn, BackEndAnswersAndTheStore) {
    backend.on(kGoogleTokenHost, "POST", kTokenPath, kGoogleToken);
    // Without tokens: nothing stored, the answer handed on.
    backend.on(H0, "POST", kGooglePath, {200, json_type(), R"({"requires_2fa":true,"error":null})"});
    auto r = sign_in();
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_EQ(r->requires_2fa, true);
    EXPECT_TRUE(store.entries().empty());

    // Signed in at the back end, but the store refuses: the storage failure.
    consent_promise = {};
    consent = consent_promise.get_future();
    backend.on(H0, "POST", kGooglePath, kBackendPair);
    store.fail_writes(1312);
    r = sign_in();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().fmt(),
              "Storage error: Failed to save tokens: Couldn't access platform secure storage: Windows "
              "ERROR_NO_SUCH_LOGON_SESSION");

    consent_promise = {};
    consent = consent_promise.get_future();
    backend.on(H0, "POST", kGooglePath, {403, json_type(), "{}"});
    r = sign_in();
    EXPECT_EQ(r.error().fmt(), "Authentication error: Google login failed (HTTP 403)");
}

TEST_F(GoogleSignIn, BackEndSignInRunsUnderFailOver) {
    use_two_domains();
    backend.on(kGoogleTokenHost, "POST", kTokenPath, kGoogleToken);
    backend.on(H0, "POST", kGooglePath, {502, "text/html", "<html>bad gateway</html>"});
    auto r = sign_in();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().fmt(), "Network error: domain unusable: HTTP 502");
    EXPECT_EQ(backend.count(H0, "POST", kGooglePath), 2u);  // one repeat, same domain below the threshold
    EXPECT_EQ(backend.count(kGoogleTokenHost, "POST", kTokenPath), 1u);
}

TEST_F(GoogleSignIn, SettingsAndBrowserFailuresComeBeforeTheListenerServes) {
    for (auto spoil : std::vector<std::function<void(OAuthSettings&)>>{
             [](OAuthSettings& s) { s.client_id.clear(); },
             [](OAuthSettings& s) { s.token_endpoint = "http://" + kGoogleTokenHost + kTokenPath; },
             [](OAuthSettings& s) { s.authorization_endpoint = "not a url"; },
         }) {
        auto o = options();
        OAuthSettings s = kSettings;
        spoil(s);
        o.settings = s;
        auto flow = start(std::move(o));
        auto r = finish(flow);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().fmt(), "Internal error: Google sign-in is not configured");
    }
    EXPECT_EQ(opened, 0u);

    auto o = options();
    o.open_browser = [](const std::string&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("No such file or directory"));
    };
    auto flow = start(std::move(o));
    EXPECT_EQ(finish(flow).error().fmt(), "Internal error: Failed to open browser: No such file or directory");
}

TEST_F(GoogleSignIn, NoSecretReachesTheLog) {
    use_two_domains();
    auto sink = std::make_shared<corvane_common::logging::MemorySink>();
    corvane_common::logging::install(
        {corvane_common::logging::Filter::parse("trace"), corvane_common::logging::Colour::never, sink});
    backend.on(kGoogleTokenHost, "POST", kTokenPath, kGoogleToken);
    backend.on_sequence(H0, "POST", kGooglePath, {{502, "text/html", "<html></html>"}, kBackendPair});
    auto flow = start(options());
    const Consent c = consent_url();
    ASSERT_TRUE(browse(c.port, redirect("state=" + c.state + "&code=code-value-77")));
    ASSERT_TRUE(finish(flow));
    // The refresh flow and the password calls log nothing secret either.
    backend.on(H0, "POST", "/v2/mobile/auth/token/refresh", {401, json_type(), "{}"});
    (void)rt.run(auth().refresh_token("ref-g"));
    (void)rt.run(corvane_core::auth::AuthClient::login(client(), base(), "u@x.test", "password-value"));
    (void)rt.run(corvane_core::auth::AuthClient::verify_2fa(client(), base(), "acc-g", "backup-or-code-value"));
    corvane_common::logging::install(
        {corvane_common::logging::Filter::parse("off"), corvane_common::logging::Colour::never, sink});

    const auto lines = sink->lines();
    EXPECT_FALSE(lines.empty());  // the fail-over warning and the sign-out at least
    for (const auto& line : lines) {
        for (const std::string& secret : {c.state, std::string("code-value-77"), std::string("google-access-value"),
                                          std::string("acc-g"), std::string("ref-g"), std::string("password-value"),
                                          std::string("backup-or-code-value"), kSettings.client_secret, c.url}) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
}
