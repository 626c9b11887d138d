#pragma once
// Opening a URL in the user's default browser, for Google's consent page.

#include <expected>
#include <functional>
#include <string>

namespace corvane_core::auth {

// Starts the opener and returns at once; the failure is the start's text.
using BrowserOpener = std::function<std::expected<void, std::string>(const std::string& url)>;

// The system's: the desktop's URL handler started with the URL as its one
// argument (never through a shell), standard input from the null device;
// not waited for here, reaped in the background when it ends.
[[nodiscard]] std::expected<void, std::string> open_in_default_browser(const std::string& url);

}  // namespace corvane_core::auth
