#include "shell/test_hook.hpp"

namespace corvane_lib::shell {

HookedShell hook_shell(DelayTimer real_timer) { return {std::move(real_timer), false, {}}; }

void start_test_hook(MainWindow&) {}

}  // namespace corvane_lib::shell
