/*
 * Pins the text that a browser sign-in by OAuth with PKCE sends and reads back. The first tests
 * cover the secrets and the settings check. The next cover the authorization URL, the code
 * exchange body and the token answer, and the last ones cover the redirect that reaches a loopback
 * address and the page shown to the user. The functions are called directly with literal strings,
 * so no socket or browser is involved, and most results are compared as exact text.
 */
#include "auth/oauth_callback.hpp"
#include "auth/oauth_request.hpp"

#include <gtest/gtest.h>

using namespace corvane_core::auth;

TEST(Pkce, ChallengeOfRfc7636sExample) {
    // The challenge is the unpadded base64url form of the verifier's SHA-256 digest. A fixed pair
    // from the standard catches an encoding slip, such as a kept "=" or the "+" and "/" alphabet,
    // that a server would otherwise report only at the code exchange.
    EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, FreshSecretsAreUnreservedTextOfTheRightLength) {
    auto a = new_sign_in_secrets().value();
    auto b = new_sign_in_secrets().value();
    for (const auto& s : {a.state, a.code_verifier, b.state, b.code_verifier}) {
        // 43 characters is what 32 bytes give in base64 without padding: 256 bits at 6 per
        // character, rounded up. It is also the shortest verifier PKCE permits.
        EXPECT_EQ(s.size(), 43u);
        EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"),
                  std::string::npos);
    }
    EXPECT_NE(a.state, b.state);
    EXPECT_NE(a.code_verifier, b.code_verifier);
    // The state travels openly in the authorization URL, while the verifier must stay private
    // until the code exchange. If the two were equal, the URL would give the verifier away.
    EXPECT_NE(a.state, a.code_verifier);
}

TEST(OAuthSettingsCheck, EveryValueAndHttpsEndpoints) {
    const OAuthSettings good{"cid", "secret", "https://accounts.oauth.test/auth", "https://oauth2.oauth.test/token"};
    EXPECT_TRUE(is_configured(good));
    // Copies the good settings and applies one change, so a false result can only come from that
    // change.
    auto spoilt = [&](auto change) {
        OAuthSettings s = good;
        change(s);
        return is_configured(s);
    };
    EXPECT_FALSE(spoilt([](OAuthSettings& s) { s.client_id.clear(); }));
    EXPECT_FALSE(spoilt([](OAuthSettings& s) { s.client_secret.clear(); }));
    // Plain http is refused, and the next line shows that an address without a scheme is refused
    // too.
    EXPECT_FALSE(spoilt([](OAuthSettings& s) { s.authorization_endpoint = "http://accounts.oauth.test/auth"; }));
    EXPECT_FALSE(spoilt([](OAuthSettings& s) { s.token_endpoint = "oauth2.oauth.test/token"; }));
    EXPECT_FALSE(spoilt([](OAuthSettings& s) { s.token_endpoint.clear(); }));
}

TEST(OAuthRequests, AuthorizationUrlAndCodeExchangeBody) {
    const OAuthSettings s{"123-abc.apps.test", "s3cr3t+/=", "https://accounts.oauth.test/o/auth",
                          "https://t.test/token"};
    // Spaces in the scope become %20 here, whereas the form body below writes a space as "+". The
    // redirect address is escaped as a whole and has no slash after the port.
    EXPECT_EQ(
        authorization_url(s, redirect_uri(49152), "ST", "CH"),
        "https://accounts.oauth.test/o/auth?client_id=123-abc.apps.test&redirect_uri=http%3A%2F%2F127.0.0.1%3A49152"
        "&response_type=code&scope=openid%20email%20profile&access_type=offline&prompt=consent&state=ST"
        "&code_challenge=CH&code_challenge_method=S256");
    // The code "4/0A b~" shows three escapes at once: "/" becomes %2F, the space "+", and "~" %7E,
    // while "-" and "." pass through unchanged.
    EXPECT_EQ(code_exchange_body(s, "4/0A b~", redirect_uri(8), "V-1"),
              "code=4%2F0A+b%7E&client_id=123-abc.apps.test&client_secret=s3cr3t%2B%2F%3D"
              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8&grant_type=authorization_code&code_verifier=V-1");
}

TEST(OAuthRequests, TokenAnswers) {
    // A body that is not JSON is a network error, while JSON without a usable token is an
    // authentication error. The description is preferred over the error code, and its mere
    // presence decides: with 5 as the description, the text "invalid_grant" is not used as a
    // fallback and the message reads "unknown error".
    const struct {
        const char* body;
        const char* expected;  // the token, or the error's display text
    } cases[] = {
        {R"({"access_token":"ya29.x","expires_in":3599})", "ya29.x"},
        {R"({"error_description":"Malformed auth code.","error":"invalid_grant"})",
         "Authentication error: Google token exchange failed: Malformed auth code."},
        {R"({"error":"invalid_grant"})", "Authentication error: Google token exchange failed: invalid_grant"},
        {R"({"error_description":5,"error":"invalid_grant"})",
         "Authentication error: Google token exchange failed: unknown error"},
        {R"({"error":{"code":400}})", "Authentication error: Google token exchange failed: unknown error"},
        {R"({"access_token":7})", "Authentication error: Google token exchange failed: unknown error"},
        {R"({})", "Authentication error: Google token exchange failed: unknown error"},
        {R"(["access_token"])", "Authentication error: Google token exchange failed: unknown error"},
        {"<html>", "Network error: Failed to parse token response: expected value at line 1 column 1"},
        {"", "Network error: Failed to parse token response: EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        auto r = google_token_from_answer(c.body);
        EXPECT_EQ(r ? *r : r.error().fmt(), c.expected) << c.body;
    }
}

TEST(OAuthRedirect, CodeAndStateFromTheRequestLine) {
    // When a key is repeated the first value counts, for both code and state, so "a+b" wins over
    // "second" and decodes to "a b". The state must be present and equal to the expected one, or
    // the code is withheld.
    const struct {
        const char* request;
        const char* code;  // null: none
    } cases[] = {
        {"GET /?state=S1&code=4%2F0AbC HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "4/0AbC"},
        {"GET /?code=a+b&state=S1&code=second&state=other HTTP/1.1\r\n", "a b"},
        {"GET /?code=&state=S1 HTTP/1.1", ""},
        {"GET /?code=x&state=S2 HTTP/1.1\r\n", nullptr},
        {"GET /?code=x HTTP/1.1\r\n", nullptr},
        {"GET /?error=access_denied&state=S1 HTTP/1.1\r\n", nullptr},
        {"GET /favicon.ico HTTP/1.1\r\n", nullptr},
        {"GET\r\n", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto code = authorization_code_from_request(c.request, "S1");
        // Null and "" differ on purpose: "code=" with the right state yields a code that is
        // present but empty.
        if (c.code == nullptr) {
            EXPECT_FALSE(code) << c.request;
        } else {
            EXPECT_EQ(code, c.code) << c.request;
        }
    }
}

TEST(OAuthRedirect, PageLanguage) {
    // The first supported language in header order wins and q weights are ignored, so "ru;q=0.1,
    // fr;q=0.9" gives "ru". Regions are dropped, as in "es-419" to "es". A second header of the
    // same name is not consulted, and English is the fallback.
    const struct {
        const char* headers;
        const char* language;
    } cases[] = {
        {"Accept-Language: de-DE,fr;q=0.8\r\n", "fr"},
        {"accept-language: zh-CN\r\n", "zh"},
        {"ACCEPT-LANGUAGE:EN-GB\r\n", "en"},
        {"Accept-Language: de\r\n", "en"},
        {"Accept-Language: *\r\n", "en"},
        {"", "en"},
        {"Accept-Language: ru;q=0.1, fr;q=0.9\r\n", "ru"},
        {"Accept-Language: , ;q=1, es-419\r\n", "es"},
        {"Accept-Language: de\r\nAccept-Language: fr\r\n", "en"},
        {" Accept-Language : fr\r\n", "fr"},
    };
    for (const auto& c : cases) {
        const std::string request = std::string("GET /?code=x HTTP/1.1\r\nHost: 127.0.0.1\r\n") + c.headers + "\r\n";
        EXPECT_EQ(page_language(request), c.language) << c.headers;
    }
}

TEST(OAuthRedirect, ResultPage) {
    EXPECT_EQ(render_oauth_callback_page("GET / HTTP/1.1\r\n\r\n", true),
              "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Corvane</title><style>"
              "body{font-family:-apple-system,system-ui,sans-serif;display:flex;justify-content:center;"
              "align-items:center;height:100vh;margin:0;background:#0f172a;color:#fff}.c{text-align:center}"
              ".ok{font-size:48px;margin-bottom:16px}h1{font-size:24px;margin:0 0 8px}p{color:#94a3b8;font-size:14px}"
              "</style></head><body><div class=\"c\"><div class=\"ok\">&#10003;</div><h1>Signed in</h1>"
              "<p>You can close this tab and return to Corvane.</p></div></body></html>");
    // The failed page keeps the CSS class "ok" and changes only the mark inside it, so the class
    // says nothing about the outcome.
    const std::string failed = render_oauth_callback_page("GET / HTTP/1.1\r\nAccept-Language: ru\r\n\r\n", false);
    EXPECT_NE(failed.find("<html lang=\"ru\">"), std::string::npos);
    EXPECT_NE(failed.find("<div class=\"ok\">&#10005;</div><h1>Вход отменён</h1><p>Вернитесь в Corvane, чтобы "
                          "попробовать снова.</p>"),
              std::string::npos);

    const std::string zh = render_oauth_callback_page("GET / HTTP/1.1\r\nAccept-Language: zh-TW\r\n\r\n", true);
    EXPECT_NE(zh.find("<h1>登录成功</h1><p>你可以关闭此标签页并返回 Corvane。</p>"), std::string::npos);
    const std::string answer = oauth_callback_answer(zh);
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(zh.size()) +
        "\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(answer, head + zh);
    // Bytes, not characters: each Chinese character here is three bytes.
    size_t characters = 0;
    // UTF-8 continuation bytes have the top bits 10, so masking with 0xC0 leaves 0x80 for them and
    // they are not counted. A character stored as E7 99 BB therefore adds one, not three.
    for (unsigned char c : zh) characters += (c & 0xC0) != 0x80;
    EXPECT_GT(zh.size(), characters);
}
