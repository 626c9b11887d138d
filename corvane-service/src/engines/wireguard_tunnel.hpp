#pragma once
// The WireGuard tunnel service that carries a WireGuard connection, and
// what the service asks of it: is it up, when did its peers last shake
// hands, and its removal.

#include "common_names.hpp"
#include "engines/locate.hpp"
#include "exec/command_runner.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_service::engines {

namespace wireguard_tunnel {

// "WireGuardTunnel$corvane0": the tunnel service the installer names
// after the configuration file's stem.
[[nodiscard]] std::string service_name();
// "corvane0.conf".
[[nodiscard]] std::string config_file_name();

// Up by either sign: its service runs, or its interface exists.
[[nodiscard]] bool is_running();
// `wg show corvane0 latest-handshakes`: its output, or none when it failed
// to run, timed out or exited non-zero.
[[nodiscard]] std::optional<std::string> latest_handshakes(const exec::CommandRunner& runner,
                                                           const ServiceFolder& folder);
// The second field of a handshake line (Unix seconds; 0 = none yet).
[[nodiscard]] std::optional<uint64_t> parse_handshake_line(std::string_view line);

// Removes the tunnel service (when the installer is found) and the
// configuration file; reports nothing.
void uninstall(const exec::CommandRunner& runner, const ServiceFolder& folder,
               const std::filesystem::path& wireguard_dir);

}  // namespace wireguard_tunnel

}  // namespace corvane_service::engines
