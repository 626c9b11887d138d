#pragma once
// The console's interrupt (Ctrl+C) as a signal number the asynchronous
// runtime's signal set waits for (SIGINT; on Windows the runtime maps
// CTRL_C_EVENT to the same number).

namespace platform::console_signals {

[[nodiscard]] int ctrl_c();

}  // namespace platform::console_signals
