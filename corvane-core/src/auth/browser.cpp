#include "auth/browser.hpp"

#include "platform/process.hpp"

#include <system_error>
#include <thread>

namespace corvane_core::auth {
namespace {

constexpr const char* kUrlHandler = "xdg-open";

}  // namespace

std::expected<void, std::string> open_in_default_browser(const std::string& url) {
    platform::process::SpawnOptions options;
    options.program = kUrlHandler;
    options.args = {url};
    options.stdin_stream = platform::process::Stdio::null();
    options.stdout_stream = platform::process::Stdio::null();
    options.stderr_stream = platform::process::Stdio::null();
    auto child = platform::process::spawn(options);
    if (!child) return std::unexpected(child.error().text);
    // Only reaps it: the handler may live as long as the browser it starts.
    try {
        std::thread([c = std::move(*child)]() mutable { (void)c.wait(); }).detach();
    } catch (const std::system_error&) {
        // Out of threads: the handler stays unreaped until this process ends,
        // which costs a process-table entry and nothing else.
    }
    return {};
}

}  // namespace corvane_core::auth
