#pragma once
// The two idioms every system call of the host layer shares: a call that a
// signal interrupts is made again, and a write goes on until every byte is
// out. Private to the host implementation, its tools and the test tools.

#include <cerrno>
#include <chrono>
#include <string_view>
#include <type_traits>

namespace platform::host {

// Makes the call again for as long as it fails with EINTR; its last result
// (and errno) is the caller's. `call` is evaluated afresh each time, so a
// timeout it computes stays current.
template <class Call>
[[nodiscard]] auto retry_on_eintr(Call&& call) -> std::invoke_result_t<Call&> {
    for (;;) {
        auto result = call();
        if (!(result == -1 && errno == EINTR)) return result;
    }
}

// Waits until `fd` is ready for `events` (poll's) or `deadline` passes; the
// time left is worked out afresh after an interruption. Positive once
// ready, 0 when the deadline passed first, -1 (errno set) on a failure.
[[nodiscard]] int poll_until(int fd, short events, std::chrono::steady_clock::time_point deadline);

// Writes all of `bytes` to the descriptor. False, with errno set, when a
// write failed.
[[nodiscard]] bool write_all(int fd, std::string_view bytes);

}  // namespace platform::host
