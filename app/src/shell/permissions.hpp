#pragma once
// The shell's own operations that the window "main" may invoke: the default
// sets of nine areas, plus minimise, close, show, focus and dragging of its
// own window. A built-in name is "shell.{area}.{operation}"; one not granted
// here is refused, whether or not the shell has it.

#include <string_view>

namespace corvane_lib::shell {

inline constexpr std::string_view kBuiltinPrefix = "shell.";

[[nodiscard]] bool is_builtin(std::string_view name);
[[nodiscard]] bool is_granted(std::string_view builtin);

}  // namespace corvane_lib::shell
