// Fault injection into the making of application-id groups; built only
// into the test variant of the platform library.

#include "platform/app_groups_testing.hpp"
#include "app_groups_intercept.hpp"

#include <mutex>

namespace platform::app_groups {
namespace {

struct Controls {
    std::mutex mutex;
    std::function<int(const std::filesystem::path&)> hook;
};

[[nodiscard]] Controls& controls() {
    static Controls c;
    return c;
}

}  // namespace

int detail::intercept_make(const std::filesystem::path& folder) {
    std::function<int(const std::filesystem::path&)> hook;
    {
        auto& c = controls();
        std::lock_guard lock(c.mutex);
        hook = c.hook;
    }
    return hook ? hook(folder) : 0;
}

namespace testing {

void set_make_hook(std::function<int(const std::filesystem::path& folder)> hook) {
    auto& c = controls();
    std::lock_guard lock(c.mutex);
    c.hook = std::move(hook);
}

void reset() { set_make_hook(nullptr); }

}  // namespace testing
}  // namespace platform::app_groups
