#pragma once
// The texts the front end keeps on the tray menu and icon, and the lengths
// they are cut to before they reach the tray.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane_lib::commands {

struct TrayLabels {
    std::string status;
    std::string toggle;
    bool toggle_enabled = true;
    std::string show;
    std::string quit;
    std::string tooltip;
};

// The longest text kept, in Unicode scalar values.
inline constexpr std::size_t kStatusLimit = 80;
inline constexpr std::size_t kToggleLimit = 40;
inline constexpr std::size_t kShowLimit = 40;
inline constexpr std::size_t kQuitLimit = 40;
inline constexpr std::size_t kTooltipLimit = 120;

// The first `limit` scalar values of UTF-8 `text`, never cut inside one; a
// shorter text unchanged.
[[nodiscard]] std::string cut_to_scalars(std::string_view text, std::size_t limit);

// Every text cut to its limit.
[[nodiscard]] TrayLabels cut_to_limits(TrayLabels labels);

// The record from the front end: every field required, the JSON reader's
// texts for a missing or ill-typed one ("struct TrayLabels" as the kind).
[[nodiscard]] std::expected<TrayLabels, std::string> decode_tray_labels(const nlohmann::json& value);

}  // namespace corvane_lib::commands
