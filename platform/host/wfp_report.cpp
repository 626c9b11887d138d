/*
 * Hands report texts to one process-wide, mutex-guarded sink, or to stderr while none is set.
 */
#include "wfp_report.hpp"

#include "platform/wfp.hpp"

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

namespace platform::wfp {
namespace {

std::mutex sink_mutex;
std::function<void(std::string_view)> sink;

}  // namespace

// An empty function restores the stderr output.
void set_report_sink(std::function<void(std::string_view)> to) {
    std::lock_guard lock(sink_mutex);
    sink = std::move(to);
}

void detail::report(std::string_view text) {
    // Called from a copy after unlocking, since a sink that itself reports or replaces the sink
    // would otherwise deadlock.
    std::function<void(std::string_view)> to;
    {
        std::lock_guard lock(sink_mutex);
        to = sink;
    }
    if (to) {
        to(text);
        return;
    }
    const std::string line = "wfp: " + std::string(text) + "\n";
    std::fputs(line.c_str(), stderr);
}

}  // namespace platform::wfp
