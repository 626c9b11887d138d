#include "platform/threads.hpp"

#include <pthread.h>

#include <cstring>

#include <fmt/format.h>

namespace platform::threads {
namespace {

void* trampoline(void* work) {
    (*static_cast<std::function<void()>*>(work))();
    return nullptr;
}

std::string os_error(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

}  // namespace

std::expected<void, std::string> run_with_stack(std::size_t stack_bytes, std::function<void()> work) {
    pthread_attr_t attributes;
    if (int rc = ::pthread_attr_init(&attributes); rc != 0) return std::unexpected(os_error(rc));
    int rc = ::pthread_attr_setstacksize(&attributes, stack_bytes);
    pthread_t thread;
    if (rc == 0) rc = ::pthread_create(&thread, &attributes, trampoline, &work);
    ::pthread_attr_destroy(&attributes);
    if (rc != 0) return std::unexpected(os_error(rc));
    if (int joined = ::pthread_join(thread, nullptr); joined != 0) return std::unexpected(os_error(joined));
    return {};
}

}  // namespace platform::threads
