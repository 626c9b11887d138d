#pragma once
// A thread with a stack of a chosen size, for work that needs more than the
// system's default gives the main thread.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace platform::threads {

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it
// to end. Fails, without running `work`, when the thread cannot be made.
[[nodiscard]] std::expected<void, std::string> run_with_stack(std::size_t stack_bytes, std::function<void()> work);

}  // namespace platform::threads
