// Fault injection into the filtering model; built only into the test
// variant of the platform library.

#include "platform/wfp_testing.hpp"
#include "wfp_intercept.hpp"

#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

namespace platform::wfp {
namespace {

struct Controls {
    std::mutex mutex;
    std::map<testing::Call, std::map<unsigned, Status>> failures;  // kind -> (countdown position -> status)
    std::map<testing::Call, std::set<unsigned>> throws;            // kind -> countdown positions
    std::map<testing::Call, unsigned> seen;
    // The call under way that is to throw midway.
    std::optional<testing::Call> throwing;
    std::function<void(testing::Call)> hook;
};

[[nodiscard]] Controls& controls() {
    static Controls c;
    return c;
}

}  // namespace

std::optional<Status> detail::intercept(testing::Call kind) {
    std::function<void(testing::Call)> hook;
    std::optional<Status> failure;
    {
        auto& c = controls();
        std::lock_guard lock(c.mutex);
        hook = c.hook;
        unsigned n = ++c.seen[kind];
        auto it = c.failures.find(kind);
        if (it != c.failures.end()) {
            auto f = it->second.find(n);
            if (f != it->second.end()) {
                failure = f->second;
                it->second.erase(f);
            }
        }
        c.throwing.reset();
        if (c.throws[kind].erase(n)) c.throwing = kind;
    }
    if (hook) hook(kind);
    return failure;
}

void detail::midway(testing::Call kind) {
    auto& c = controls();
    std::lock_guard lock(c.mutex);
    if (c.throwing != kind) return;
    c.throwing.reset();
    throw std::runtime_error("injected failure midway");
}

namespace testing {

void fail_call(Call kind, unsigned nth, Status status) {
    auto& c = controls();
    std::lock_guard lock(c.mutex);
    c.failures[kind][c.seen[kind] + nth] = status;
}

void throw_midway(Call kind, unsigned nth) {
    auto& c = controls();
    std::lock_guard lock(c.mutex);
    c.throws[kind].insert(c.seen[kind] + nth);
}

void set_call_hook(std::function<void(Call)> hook) {
    auto& c = controls();
    std::lock_guard lock(c.mutex);
    c.hook = std::move(hook);
}

void reset() {
    auto& c = controls();
    std::lock_guard lock(c.mutex);
    c.failures.clear();
    c.throws.clear();
    c.throwing.reset();
    c.hook = nullptr;
}

}  // namespace testing
}  // namespace platform::wfp
