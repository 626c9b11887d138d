#pragma once
// Text in the console's OEM code page, which the system tools write when
// they do not write UTF-8 (MultiByteToWideChar with CP_OEMCP on Windows;
// here the Western European page CP850).

#include <optional>
#include <string>
#include <string_view>

namespace platform::code_page {

// The bytes read in the OEM code page, as UTF-8; none when the conversion
// fails.
[[nodiscard]] std::optional<std::string> oem_to_utf8(std::string_view bytes);

}  // namespace platform::code_page
