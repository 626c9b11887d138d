#pragma once
// The machine's IPv4 default gateway as the system's route table printer
// shows it, for the bypass route of the tunnel's server.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_core::vpn {

// The gateway column of the first row "0.0.0.0 0.0.0.0 X ..." whose X is
// not 0.0.0.0, as printed (a word such as On-link included).
[[nodiscard]] std::optional<std::string> parse_default_gateway(std::string_view route_output);

// Runs `route print 0.0.0.0` (the system tool, never found through a
// search) and reads its whole output; none when it cannot be run or shows
// no default route. Blocks until the program ends: it has no limit of its
// own. `route_program` is the tool's path; tests hand in their own.
[[nodiscard]] std::optional<std::string> default_ipv4_gateway();
[[nodiscard]] std::optional<std::string> default_ipv4_gateway(const std::filesystem::path& route_program);

}  // namespace corvane_core::vpn
