#pragma once
// The program's start-up, in order: the log, the --hidden switch, the
// single-instance guard (a second launch ends here with 0 after bringing
// the first forward), the application context on a thread with an 8 MiB
// stack, then the window, the set-up step and the main loop on this thread.

namespace corvane_lib::shell {

// Returns once the main loop has been asked to end; the caller ends the
// process with exit code 0. Failures end the process from inside.
void run(int argc, const char* const* argv);

}  // namespace corvane_lib::shell
