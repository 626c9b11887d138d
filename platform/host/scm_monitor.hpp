#pragma once
// The service manager's monitor: the process that lives for as long as one
// started service runs. It is a program of its own among the host tools
// (`scm_monitor NAME [ARG...]`), started afresh by a start, never a copy of
// the starter, whose other threads may hold locks a copy would find held
// for good. Private to the host implementation and its tools.

#include <string>
#include <vector>

namespace platform::scm {

// Where the monitor answers its starter: "ok PID" once the service has
// reached its dispatcher, "err CODE" otherwise; the first descriptor the
// start passes it.
inline constexpr int kMonitorReadyFd = 3;

// Takes the service's lock, launches it and applies its failure actions
// until it ends for good. Never returns.
[[noreturn]] void run_monitor(std::string name, std::vector<std::string> args);

}  // namespace platform::scm
