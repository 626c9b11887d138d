#pragma once
// Start-up clean-up pieces that tests reach directly.

#include "common_names.hpp"
#include "guards/kill_switch/saved_state.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace corvane_service::tunnel {
class VpnHandler;
}

namespace corvane_service::host {

// The reader of `kill_switch.json` at start: an object (any member order,
// unknown members ignored, none twice) or the six values as an array;
// `tunnel_interface` may be null (read as empty). The error is the reader's
// text with its position.
[[nodiscard]] std::expected<guards::kill_switch::SavedKillSwitch, std::string> decode_saved_kill_switch(
    std::string_view text);

// The clean-up with the clocks given, for the same-boot test.
void cleanup_stale_state_at(tunnel::VpnHandler& handler, const guards::kill_switch::StateClock& clock);

}  // namespace corvane_service::host
