/*
 * A token bucket behind one mutex decides whether a log line may be written; refusals are counted
 * until the next admitted call reports them.
 */
#include "pipe/client_log_budget.hpp"

#include "common/log.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <utility>

namespace corvane_service::pipe {

namespace {

constexpr std::string_view kTarget = "corvane_service::pipe_server";
constexpr size_t kClientTextLimit = 1024;

}  // namespace

// `now_` must stay declared before `refilled_`, whose initialiser calls it.
ClientLogBudget::ClientLogBudget(Clock now) : now_(std::move(now)), refilled_(now_()) {}

bool ClientLogBudget::admit() {
    uint64_t kept_back = 0;
    {
        std::lock_guard lock(mutex_);
        const auto now = now_();
        if (now > refilled_) {
            // Fractions are kept: from 0 tokens, 2.5 s earn 2.5, so two lines pass and 0.5 stays.
            const double earned = std::chrono::duration<double>(now - refilled_) / kRefill;
            tokens_ = std::min<double>(kBurst, tokens_ + earned);
            refilled_ = now;
        }
        if (tokens_ < 1) {
            ++suppressed_;
            return false;
        }
        tokens_ -= 1;
        kept_back = std::exchange(suppressed_, 0);
    }
    // Logged after the lock is released, so other callers don't wait on the write; it costs no
    // token.
    if (kept_back > 0) logging::warn(kTarget, "Suppressed {} log lines about bad requests", kept_back);
    return true;
}

std::string clip_client_text(std::string_view client_text) { return text::clip(client_text, kClientTextLimit); }

}  // namespace corvane_service::pipe
