#pragma once
// The host model's reports of what it mended of its own accord, to the
// sink a program set (platform/wfp.hpp, `set_report_sink`).

#include <string_view>

namespace platform::wfp::detail {

void report(std::string_view text);

}  // namespace platform::wfp::detail
