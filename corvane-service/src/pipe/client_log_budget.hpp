#pragma once
// The pipe is open to every local user, and what a client sends decides
// how often some lines are written. Those lines share one budget, so no
// client can fill the disk through the service's log.

#include "common_names.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace corvane_service::pipe {

class ClientLogBudget {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // A burst of 20 lines, then one line a second.
    static constexpr int kBurst = 20;
    static constexpr std::chrono::seconds kRefill{1};

    explicit ClientLogBudget(Clock now);

    // True when a line may be written now. A line kept back is counted; the
    // first line let through after some were kept back is preceded by one
    // warning "Suppressed {} log lines about bad requests".
    [[nodiscard]] bool admit();

private:
    Clock now_;
    std::mutex mutex_;
    double tokens_ = kBurst;
    std::chrono::steady_clock::time_point refilled_;
    uint64_t suppressed_ = 0;
};

// A client's text for a log line: at most 1 KiB of it, as `text::clip`
// cuts it.
[[nodiscard]] std::string clip_client_text(std::string_view text);

}  // namespace corvane_service::pipe
