#pragma once
// What system tools write to their consoles, as text.

#include <string>
#include <string_view>
#include "common_names.hpp"

namespace corvane_service::exec {

// Console bytes to text: UTF-8 as it is, else the OEM code page (CP850).
[[nodiscard]] std::string decode_console_output(std::string_view bytes);

}  // namespace corvane_service::exec
