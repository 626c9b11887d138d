#pragma once
// One running application per user: the first launch holds a lock and
// listens on a socket beside it; a later launch hands its arguments and
// working folder to the first over that socket and ends.

#include "platform/single_instance.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_lib::shell {

// How long a later launch keeps trying to reach the first one (which may
// be between taking its lock and listening), and how long one hand-over
// may take on either side.
inline constexpr std::chrono::milliseconds kHandOverLimit = std::chrono::seconds(5);
inline constexpr std::chrono::milliseconds kRetryPause{20};
inline constexpr std::chrono::milliseconds kExchangeLimit = std::chrono::seconds(2);
// The largest hand-over a first instance reads.
inline constexpr std::size_t kMaxHandOverBytes = 1 << 20;

using SecondInstanceCallback = std::function<void(std::vector<std::string> args, std::string cwd)>;

class SingleInstance {
public:
    SingleInstance(SingleInstance&&) noexcept;
    SingleInstance& operator=(SingleInstance&&) noexcept;
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;
    // Stops listening, removes the socket and gives the lock up.
    ~SingleInstance();

    // A value: this process is the first and hears of every later launch
    // through `on_second_instance` (on a thread of its own) while the value
    // lives. None: another instance of this user runs and has been handed
    // this launch; the caller ends with exit code 0.
    [[nodiscard]] static std::expected<std::optional<SingleInstance>, std::string> acquire(
        std::string_view identifier, SecondInstanceCallback on_second_instance);

private:
    struct State;
    explicit SingleInstance(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The bytes of one hand-over, and back; none for anything malformed.
[[nodiscard]] std::string encode_hand_over(const std::vector<std::string>& args, std::string_view cwd);
struct HandOver {
    std::vector<std::string> args;
    std::string cwd;
};
[[nodiscard]] std::optional<HandOver> decode_hand_over(std::string_view bytes);

}  // namespace corvane_lib::shell
