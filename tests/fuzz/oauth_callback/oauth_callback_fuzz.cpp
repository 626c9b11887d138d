// The browser's request on Google sign-in's loopback listener, read as the
// listener reads it (one piece of bytes, decoded as UTF-8 with
// replacements). A code is found only with this sign-in's state and is
// UTF-8; the answer page is one of the fixed pages, chosen by language and
// outcome alone, so nothing of the request is reflected into it; the HTTP
// answer announces the page's length in bytes.

#include "auth/oauth_callback.hpp"
#include "common/text.hpp"
#include "support/checks.hpp"

#include <array>
#include <string>

namespace auth = corvane_core::auth;

namespace {

constexpr std::string_view kState = "Zm9vYmFyLXN0YXRlLXZhbHVlLXRoYXQtaXMtNDMtY2g";
constexpr std::string_view kOtherState = "another-sign-in";
constexpr std::array<std::string_view, 5> kLanguages = {"en", "fr", "es", "ru", "zh"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string request = corvane_common::text::from_utf8_lossy(fuzz::as_text(data, size));

    const auto code = auth::authorization_code_from_request(request, kState);
    const bool ours = auth::carries_state(request, kState);
    fuzz::require(!code || ours, "a code without this sign-in's state");
    if (code) {
        fuzz::require_utf8(*code, "authorization code is not valid UTF-8");
        fuzz::require(!auth::authorization_code_from_request(request, kOtherState),
                      "the same redirect carries a code for another state too");
    }
    fuzz::require(!(ours && auth::carries_state(request, kOtherState)), "one redirect carries two states");
    // Only the first line names the redirect.
    const std::string first_line = request.substr(0, request.find('\n'));
    fuzz::require(auth::authorization_code_from_request(first_line, kState) == code,
                  "the code depends on more than the first line", first_line);

    const std::string language = auth::page_language(request);
    bool known = false;
    for (auto l : kLanguages) known = known || l == language;
    fuzz::require(known, "page language is not one of the five", language);

    const std::string page = auth::render_oauth_callback_page(request, code.has_value());
    fuzz::require_utf8(page, "result page is not valid UTF-8");
    fuzz::require(page == auth::render_oauth_callback_page("Accept-Language: " + language, code.has_value()),
                  "the page depends on more than its language and the outcome", page);

    const std::string answer = auth::oauth_callback_answer(page);
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.size()) +
        "\r\nConnection: close\r\n\r\n";
    fuzz::require(answer == head + page, "the answer does not announce the page's length in bytes", answer);
    return 0;
}
