#pragma once
// The console's stop events as signal numbers the asynchronous runtime's
// signal set waits for: the interrupt (Ctrl+C, SIGINT; on Windows the
// runtime maps CTRL_C_EVENT to the same number), and the close and shutdown
// events, which arrive here as SIGTERM (what kill, an init system or a
// closing terminal's shell sends) and SIGHUP.

#include <array>

namespace platform::console_signals {

[[nodiscard]] std::array<int, 3> stop_signals();

}  // namespace platform::console_signals
