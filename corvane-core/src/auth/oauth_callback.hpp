#pragma once
// The loopback redirect of Google sign-in: the authorization code found in
// the browser's request, and the small result page sent back to the tab.

#include <optional>
#include <string>
#include <string_view>

namespace corvane_core::auth {

// The code of a redirect whose request target carries a `code` pair and a
// `state` pair equal to `expected_state` (the first pair of each name
// counts; an empty code is a code). `request` is the text that was read.
[[nodiscard]] std::optional<std::string> authorization_code_from_request(std::string_view request,
                                                                         std::string_view expected_state);

// Whether the request target's first `state` pair equals `expected_state`:
// the browser's answer to this sign-in, with a code or with Google's
// refusal. Anything else (a stale tab, another page) is not.
[[nodiscard]] bool carries_state(std::string_view request, std::string_view expected_state);

// "en", "fr", "es", "ru" or "zh": the first supported item of the first
// Accept-Language header line; quality weights are not compared.
[[nodiscard]] std::string page_language(std::string_view request);

// The result page in the request's language, for success or failure.
[[nodiscard]] std::string render_oauth_callback_page(std::string_view request, bool success);

// The whole HTTP answer carrying the page.
[[nodiscard]] std::string oauth_callback_answer(const std::string& page);

}  // namespace corvane_core::auth
