#pragma once
// The two idioms every system call of the host layer shares: a call that a
// signal interrupts is made again, and a write goes on until every byte is
// out. Private to the host implementation, its tools and the test tools.

#include <cerrno>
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

// Writes all of `bytes` to the descriptor. False, with errno set, when a
// write failed.
[[nodiscard]] bool write_all(int fd, std::string_view bytes);

}  // namespace platform::host
