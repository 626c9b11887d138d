#pragma once
// Test builds (CORVANE_TEST_HOOKS) let a test drive the running program
// through a socket in its HOME: evaluate script in the page, snapshot the
// window, read the window's state, wait for what happens in it, run the
// start-up timers (there they run only when the test says so). The shipped
// program is built with the inert version of these, which hands back the
// real timer and nothing else.

#include "shell/main_window.hpp"
#include "shell/setup.hpp"

#include <functional>
#include <string_view>

namespace corvane_lib::shell {

struct HookedShell {
    DelayTimer timer;
    bool developer_tools = false;
    std::function<void(std::string_view)> observer;
};

[[nodiscard]] HookedShell hook_shell(DelayTimer real_timer);
// Serves the socket on the main loop for as long as `window` lives.
void start_test_hook(MainWindow& window);

}  // namespace corvane_lib::shell
