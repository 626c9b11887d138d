#include "commands/url_opener.hpp"

#include "platform/process.hpp"

#include <system_error>
#include <thread>

namespace corvane_lib::commands {

std::expected<void, uint64_t> open_with_handler(const std::filesystem::path& handler, const std::string& url,
                                                std::chrono::milliseconds window) {
    platform::process::SpawnOptions options;
    options.program = handler;
    options.args = {url};
    options.stdin_stream = platform::process::Stdio::null();
    options.stdout_stream = platform::process::Stdio::null();
    options.stderr_stream = platform::process::Stdio::null();
    auto child = platform::process::spawn(options);
    if (!child) return std::unexpected(static_cast<uint64_t>(child.error().code));
    auto ended = child->process().wait_exit_for(window);
    if (ended && *ended) {
        auto code = child->wait();
        if (code && *code != 0) return std::unexpected(static_cast<uint64_t>(*code));
        return {};
    }
    // Still running (a browser started in the foreground): only reap it.
    try {
        std::thread([c = std::move(*child)]() mutable { (void)c.wait(); }).detach();
    } catch (const std::system_error&) {
        // Out of threads: the entry stays unreaped until this process ends.
    }
    return {};
}

}  // namespace corvane_lib::commands
