#pragma once
// The one switch of the command line: `--hidden`, exactly, anywhere after
// the program path, starts the application in the tray.

namespace corvane_lib {

inline constexpr const char* kHiddenSwitch = "--hidden";

// Compared byte for byte: case, the number of dashes and any "=value" count.
[[nodiscard]] bool is_hidden_start(int argc, const char* const* argv);

}  // namespace corvane_lib
