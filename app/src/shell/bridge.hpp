#pragma once
// The page's side of the program: every call the injected script posts
// carries the run's invocation key, and is either one of the shell's own
// operations (checked against the window's permissions) or a program
// command for the dispatcher. Each accepted call is answered once with
// {"ok":true,"value":...} or {"ok":false,"error":"text"}.
//
// Runs on the main loop's thread; answers of task commands come from other
// threads, and the caller's `Reply` must take them there.

#include "lib/invocation.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_lib::shell {

// The name under which the page posts its calls.
inline constexpr std::string_view kMessageHandlerName = "corvane";
// The event the shell emits when the window gains or loses the focus.
inline constexpr std::string_view kFocusChangedEvent = "shell.window.focus-changed";

// The shell's operations on the calling window.
struct WindowOps {
    std::function<void()> minimize;
    std::function<void()> close;
    std::function<void()> start_dragging;
    std::function<void()> show;
    std::function<void()> set_focus;
    std::function<bool()> is_visible;
    std::function<bool()> is_minimized;
};

using Dispatch = std::function<bool(Invocation)>;

class Bridge {
public:
    using Reply = std::function<void(std::string answer)>;

    Bridge(std::string key, WindowOps window, Dispatch dispatch);

    // Hands one posted message on. A message without the run's key is
    // reported on standard error and dropped: `reply` is never called and
    // false comes back.
    bool handle(std::string_view message, Reply reply);

    // The script that delivers `event` with `payload` (JSON) to the page's
    // listeners; none when nobody listens.
    [[nodiscard]] std::optional<std::string> emit_script(std::string_view event,
                                                         std::string_view payload_json = "null") const;
    // A new document: its listeners went with the old one.
    void forget_listeners() { listeners_.clear(); }

    // The script injected at document start, defining window.__CORVANE__.
    [[nodiscard]] std::string page_script() const;

private:
    [[nodiscard]] Outcome builtin(std::string_view name, const Payload& payload);

    std::string key_;
    WindowOps window_;
    Dispatch dispatch_;
    uint64_t next_listener_ = 1;
    std::map<uint64_t, std::string> listeners_;
};

// 16 bytes of the system's random generator as 32 hexadecimal digits.
[[nodiscard]] std::expected<std::string, std::string> new_invocation_key();

[[nodiscard]] std::string answer_ok(std::string_view value_json);
[[nodiscard]] std::string answer_error(std::string_view text);

}  // namespace corvane_lib::shell
