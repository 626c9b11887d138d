/*
 * Asks after and removes the one WireGuard tunnel, whose service, interface and configuration file
 * all take their names from `kWireGuardAlias`. State is read from the service manager and the
 * interface counters, handshakes from the `wg` tool, and removal goes through the WireGuard
 * program. Nothing is cached, so each call sees the system as it is then.
 */
#include "engines/wireguard_tunnel.hpp"

#include "common_names.hpp"

#include "common/text.hpp"
#include "engines/tunnel_aliases.hpp"
#include "platform/if_counters.hpp"
#include "platform/scm.hpp"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

namespace corvane_service::engines {

namespace {

constexpr uint64_t kInstallerLimitSeconds = 30;
constexpr uint64_t kWgQueryLimitSeconds = 10;

// A failure at any step counts as not running, and so does a service still starting or stopping;
// `is_running` may then still find the interface.
[[nodiscard]] bool service_runs() {
    auto manager = platform::scm::Manager::open(platform::scm::SC_MANAGER_CONNECT);
    if (!manager) return false;
    auto service = manager->open_service(wireguard_tunnel::service_name(), platform::scm::SERVICE_QUERY_STATUS);
    if (!service) return false;
    auto status = service->query_status();
    return status && status->current_state == platform::scm::SERVICE_RUNNING;
}

}  // namespace

std::string wireguard_tunnel::service_name() { return fmt::format("WireGuardTunnel${}", kWireGuardAlias); }

std::string wireguard_tunnel::config_file_name() { return fmt::format("{}.conf", kWireGuardAlias); }

bool wireguard_tunnel::is_running() {
    return service_runs() || platform::if_counters::query(kWireGuardAlias).has_value();
}

std::optional<std::string> wireguard_tunnel::latest_handshakes(const exec::CommandRunner& runner,
                                                               const ServiceFolder& folder) {
    auto wg = locate_wg(folder);
    // Two tests, as the lookup can fail or can succeed without finding the tool.
    if (!wg || !*wg) return std::nullopt;
    auto run = runner.run_with_timeout(
        exec::Command{(**wg).string(), {"show", std::string(kWireGuardAlias), "latest-handshakes"}},
        kWgQueryLimitSeconds);
    if (!run || run->exit_code != 0) return std::nullopt;
    return text::from_utf8_lossy(run->stdout_bytes);
}

std::optional<uint64_t> wireguard_tunnel::parse_handshake_line(std::string_view line) {
    const auto fields = text::split_white_space(line);
    if (fields.size() < 2) return std::nullopt;
    std::string_view digits = fields[1];
    // `from_chars` takes no plus sign, so one is removed first: "+5" gives 5, "++5" gives none.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole field must be digits that fit 64 bits: "12x" stops early and is refused, as is a
    // number that overflows.
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

void wireguard_tunnel::uninstall(const exec::CommandRunner& runner, const ServiceFolder& folder,
                                 const std::filesystem::path& wireguard_dir) {
    if (auto wireguard = locate_wireguard(folder); wireguard && *wireguard) {
        // A failed removal leaves nothing the next one cannot remove.
        (void)runner.run_with_timeout(
            exec::Command{(**wireguard).string(), {"/uninstalltunnelservice", std::string(kWireGuardAlias)}},
            kInstallerLimitSeconds);
    }
    // The file goes even when no installer was found. With an error code, `remove` does not throw
    // on a file system error, and a file already gone is no error.
    std::error_code ignored;
    std::filesystem::remove(wireguard_dir / config_file_name(), ignored);
}

}  // namespace corvane_service::engines
