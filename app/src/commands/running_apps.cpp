#include "commands/running_apps.hpp"

#include "commands/commands.hpp"
#include "common/async/run_blocking.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/text_case.hpp"
#include "platform/process.hpp"
#include "platform/process_list.hpp"

#include <unicode/unistr.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <map>

namespace corvane_lib::commands {
namespace {

// The system's own processes, this application's programs and the engines,
// under their Windows names and under the names they have on this host.
constexpr std::array<std::string_view, 64> kExcludedProcessNames = {
    "system", "system idle process", "registry", "smss.exe", "csrss.exe", "wininit.exe", "winlogon.exe", "services.exe",
    "lsass.exe", "svchost.exe", "fontdrvhost.exe", "dwm.exe", "sihost.exe", "taskhostw.exe", "explorer.exe",
    "runtimebroker.exe", "ctfmon.exe", "conhost.exe", "dllhost.exe", "searchhost.exe", "startmenuexperiencehost.exe",
    "shellexperiencehost.exe", "textinputhost.exe", "securityhealthservice.exe", "securityhealthsystray.exe",
    "msmpeng.exe", "nissrv.exe", "spoolsv.exe", "audiodg.exe", "wmiprvse.exe", "memory compression", "lsaiso.exe",
    "wudfhost.exe", "msedgewebview2.exe", "corvane.exe", "corvane-service.exe", "corvane-desktop", "corvane-service",
    "xray.exe", "xray", "sing-box.exe", "sing-box", "wireguard.exe", "wg.exe", "openvpn.exe", "systemd", "dbus-daemon",
    "pipewire", "wireplumber", "gnome-shell", "kwin_wayland", "kwin_x11", "plasmashell", "xdg-desktop-portal", "gvfsd",
    "bash", "zsh", "sh",
    // This host's own programs and engines.
    "corvane", "webkitwebprocess", "webkitnetworkprocess", "openvpn", "wireguard-go", "wg"};

// UTF-16 units of a UTF-8 text (invalid bytes count one each, as U+FFFD).
[[nodiscard]] std::size_t utf16_units(std::string_view text) {
    const auto wide = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    return static_cast<std::size_t>(wide.length());
}

[[nodiscard]] std::string valid_utf8(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))).toUTF8String(out);
    return out;
}

}  // namespace

bool is_excluded_process_name(std::string_view name) {
    const std::string lower = corvane_common::text::ascii_lower(name);
    return std::find(kExcludedProcessNames.begin(), kExcludedProcessNames.end(), lower) != kExcludedProcessNames.end();
}

std::vector<RunningApp> collect_running_apps(const std::vector<std::string>& image_paths) {
    std::map<std::string, RunningApp> by_name;  // std::less<std::string>: byte order
    for (const auto& raw : image_paths) {
        if (raw.empty() || utf16_units(raw) >= kMaxImagePathUnits) continue;
        const std::string path = valid_utf8(raw);
        const auto slash = path.find_last_of('/');
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (name.empty() || is_excluded_process_name(name)) continue;
        by_name.try_emplace(corvane_common::text::unicode_lower(name), RunningApp{name, path});
    }
    std::vector<RunningApp> apps;
    apps.reserve(by_name.size());
    for (auto& [key, app] : by_name) apps.push_back(std::move(app));
    return apps;
}

std::vector<std::string> running_image_paths() {
    auto ids = platform::process::list_process_ids(kMaxProcessIds);
    if (!ids) {
        corvane_common::logging::warn(kCommandsLogTarget, "EnumProcesses failed");
        return {};
    }
    std::vector<std::string> paths;
    for (const auto id : *ids) {
        if (id == 0) continue;
        auto process = platform::process::Process::open(id);
        if (!process) continue;
        auto image = process->image_path();
        if (!image) continue;
        paths.push_back(image->string());
    }
    return paths;
}

std::vector<RunningApp> list_running_processes() { return collect_running_apps(running_image_paths()); }

std::string to_json(const std::vector<RunningApp>& apps) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& app : apps) {
        nlohmann::ordered_json entry;
        entry["name"] = app.name;
        entry["path"] = app.path;
        out.push_back(std::move(entry));
    }
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Task list_running_apps(const Context& context, const Invocation&) {
    auto listing = corvane_common::async::run_blocking(context.blocking, [] { return list_running_processes(); });
    auto apps = co_await std::move(listing);
    if (!apps) co_return std::unexpected("Internal error: list_running_apps join error: the job ended abnormally");
    co_return to_json(*apps);
}

}  // namespace corvane_lib::commands
