#include "platform/console_signals.hpp"

#include <signal.h>

namespace platform::console_signals {

int ctrl_c() { return SIGINT; }

}  // namespace platform::console_signals
