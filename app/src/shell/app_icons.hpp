#pragma once
// The application icon as PNG, built into the program: 256 x 256 for the
// window, 128 x 128 for the tray.

#include <span>

namespace corvane_lib::shell {

[[nodiscard]] std::span<const unsigned char> window_icon_png();
[[nodiscard]] std::span<const unsigned char> tray_icon_png();

}  // namespace corvane_lib::shell
