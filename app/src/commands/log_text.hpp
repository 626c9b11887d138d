#pragma once
// Outside text in a log line: control characters (C0, DEL, C1) written as
// \u{XX}, so what a caller sends can never start a line of its own.

#include <string>
#include <string_view>

namespace corvane_lib::commands {

[[nodiscard]] std::string one_line(std::string_view text);

}  // namespace corvane_lib::commands
