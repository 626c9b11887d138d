// Removal of the TUN device that the Xray tunnel's sing-box leaves behind.

#include "engines/wintun.hpp"

#include "common_names.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "engines/locate.hpp"
#include "engines/tunnel_aliases.hpp"
#include "exec/command_runner.hpp"
#include "platform/tun_devices.hpp"

#include <chrono>

namespace corvane_service::engines {

namespace {

constexpr std::string_view kTarget = "corvane_service::vpn_handler";
constexpr const char* kDriverKey = "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\SWD\\WINTUN";
constexpr const char* kEnumPrefix = "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\";
constexpr const char* kClassPrefix = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\";
// The opening brace keeps out the line `reg` prints for the WINTUN key itself; only its subkeys,
// one per device, match.
constexpr std::string_view kInstanceMarker = "SWD\\WINTUN\\{";
constexpr uint64_t kRegLimitSeconds = 10;
constexpr uint64_t kPnputilLimitSeconds = 30;

// Standard output of a command that ran and exited with 0, else nothing.
[[nodiscard]] std::optional<std::string> successful_output(const exec::CommandRunner& runner,
                                                           const exec::Command& command, uint64_t limit) {
    // A run that failed or timed out and a non-zero exit look the same to the callers: no output.
    auto result = runner.run_with_timeout(command, limit);
    if (!result || result->exit_code != 0) return std::nullopt;
    return text::from_utf8_lossy(result->stdout_bytes);
}

}  // namespace

// Reads one value from the text `reg query` prints. A line such as "Driver REG_SZ {class}\0007"
// splits into name, type and data, and gives "{class}\0007". The name has to be a single word, as
// only the first word is compared.
std::optional<std::string> reg_query_value(const exec::CommandRunner& runner, const std::string& key,
                                           const std::string& value_name) {
    auto output = successful_output(runner, {"reg", {"query", key, "/v", value_name}}, kRegLimitSeconds);
    if (!output) return std::nullopt;
    for (auto line : text::lines(*output)) {
        auto w = text::split_white_space(line);
        // The type word tells a value line from the line that repeats the key's path.
        if (w.size() < 2 || !text::equal_ignoring_ascii_case(w[0], value_name) || !w[1].starts_with("REG_")) continue;
        // Data with blanks was split too and is joined again with single spaces, so a longer run
        // of blanks inside it is not kept. Empty data counts as no value.
        std::string data;
        for (size_t i = 2; i < w.size(); ++i) {
            if (!data.empty()) data += ' ';
            data += w[i];
        }
        if (!data.empty()) return data;
    }
    return std::nullopt;
}

std::optional<platform::tun_devices::Guid> held_tun(std::int32_t pid) {
    for (const auto& device : platform::tun_devices::held_by(pid)) {
        if (device.name == kXrayTunAlias) return device.guid;
    }
    return std::nullopt;
}

// A device of the alias that is not the one the engine held (an
// administrator's, made after ours went) is never removed.
bool remove_wintun_device(const exec::CommandRunner& runner, const std::optional<platform::tun_devices::Guid>& ours) {
    if (!ours) return false;
    // The alias is looked up anew, because the name may have passed to another device since `ours`
    // was recorded.
    auto guid = platform::tun_devices::interface_guid(std::string(kXrayTunAlias));
    if (!guid || *guid != *ours) return false;
    const std::string guid_text = platform::tun_devices::guid_text(*guid);

    auto listing = successful_output(runner, {"reg", {"query", kDriverKey}}, kRegLimitSeconds);
    if (!listing) return false;

    bool removed = false;
    for (auto raw : text::lines(*listing)) {
        std::string_view line = text::trim(raw);
        size_t at = line.find(kInstanceMarker);
        if (at == std::string_view::npos) continue;
        // Cuts "HKEY_LOCAL_MACHINE\...\Enum\SWD\WINTUN\{id}" down to "SWD\WINTUN\{id}", the form
        // that both the registry path below and `pnputil` take.
        std::string instance(line.substr(at));
        // The device's key does not hold the interface GUID, so two lookups lead to it: `Driver`
        // names a subkey under Class, and `NetCfgInstanceId` there is the GUID to compare. A
        // device that lacks either value is passed over.
        auto driver = reg_query_value(runner, kEnumPrefix + instance, "Driver");
        if (!driver) continue;
        auto id = reg_query_value(runner, kClassPrefix + *driver, "NetCfgInstanceId");
        if (!id || !text::equal_ignoring_ascii_case(*id, guid_text)) continue;
        logging::info(kTarget, "Removing our wintun device: {}", instance);
        (void)runner.run_with_timeout({"pnputil", {"/remove-device", instance}}, kPnputilLimitSeconds);
        // Records that a removal was run, whatever `pnputil` answered. The loop goes on to the
        // remaining devices.
        removed = true;
    }
    if (!removed)
        logging::warn(kTarget, "{} ({}) exists but no matching Wintun device was found", kXrayTunAlias, guid_text);
    return removed;
}

}  // namespace corvane_service::engines
