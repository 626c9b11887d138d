#pragma once
// Window, tray and menu operations must run on the thread of the GTK main
// loop; other threads hand them over here.

#include <functional>

namespace corvane_lib::shell {

// Runs `work` on the main loop's thread: at once when called there,
// otherwise queued behind what the loop already has.
void run_on_main(std::function<void()> work);

}  // namespace corvane_lib::shell
