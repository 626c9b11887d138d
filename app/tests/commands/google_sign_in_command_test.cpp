// Google sign-in driven by a test "browser" on the real loopback listener.

#include "api_manager/url.hpp"
#include "auth/oauth_request.hpp"
#include "support/app_fixture.hpp"

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

using namespace app_test;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

namespace {

const std::string kTokenPath = "/token";
const std::string kGooglePath = "/v2/mobile/auth/google";

class GoogleLogin : public AppTest {
protected:
    std::promise<std::string> browser_promise;
    std::future<std::string> browser = browser_promise.get_future();

    corvane_lib::commands::Context context() override {
        auto c = AppTest::context();
        c.google.settings = corvane_core::auth::OAuthSettings{"cid.apps.oauth.test", "client-secret",
                                                              "https://accounts.oauth.test/o/auth",
                                                              "https://" + kGoogleTokenHost + kTokenPath};
        c.google.open_browser = [this](const std::string& address) -> std::expected<void, std::string> {
            browser_promise.set_value(address);
            return {};
        };
        return c;
    }

    // Plays the browser: follows the consent page's redirect to the listener.
    void redirect_with(const std::string& extra_query) {
        ASSERT_EQ(browser.wait_for(kWaitLimit), std::future_status::ready);
        const auto parsed = corvane_core::url::parse(browser.get());
        ASSERT_TRUE(parsed);
        std::string state;
        uint16_t port = 0;
        for (auto& [name, value] : corvane_core::url::parse_form(parsed->query.value_or(""))) {
            if (name == "state") state = value;
            if (name == "redirect_uri") port = static_cast<uint16_t>(std::stoi(value.substr(value.rfind(':') + 1)));
        }
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect({asio::ip::address_v4::loopback(), port});
        const std::string request = "GET /?state=" + state + extra_query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        asio::write(socket, asio::buffer(request));
        std::string page;
        std::error_code ec;
        asio::read(socket, asio::dynamic_buffer(page), ec);
        EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK"));
    }
};

TEST_F(GoogleLogin, SignsInAndKeepsTheSession) {
    backend.on(kGoogleTokenHost, "POST", kTokenPath,
               Reply{200, json_type(), R"({"access_token":"google-SENTINEL","expires_in":3599})"});
    backend.on(H0, "POST", kGooglePath, Reply{200, json_type(), R"({"access_token":"acc-g","refresh_token":"ref-g"})"});
    auto answer = start("google_login", nlohmann::json::object());
    redirect_with("&code=4%2F0Ab");
    EXPECT_EQ(answer.get(),
              Outcome(R"({"access_token":"<token>","refresh_token":"<token>","error":null,"requires_2fa":null,)"
                      R"("attempts_remaining":null,"backup_attempts_remaining":null})"));
    EXPECT_EQ(stored()->access_token, "acc-g");
    EXPECT_EQ(log.all().find("SENTINEL"), std::string::npos);
}

TEST_F(GoogleLogin, ARefusalOnGooglesPageIsNoCode) {
    auto answer = start("google_login", nlohmann::json::object());
    redirect_with("&error=access_denied");
    EXPECT_EQ(answer.get(), Outcome(std::unexpected("Authentication error: No authorization code received")));
    EXPECT_EQ(count("POST", kGooglePath), 0u);
    EXPECT_FALSE(stored());
}

}  // namespace
