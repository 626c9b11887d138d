/*
 * Lists the signals that ask a console program to stop.
 */
#include "platform/console_signals.hpp"

#include <signal.h>

namespace platform::console_signals {

std::array<int, 3> stop_signals() { return {SIGINT, SIGTERM, SIGHUP}; }

}  // namespace platform::console_signals
