#include "diagnostics/report.hpp"

#include "api_manager/app_config.hpp"
#include "diagnostics/os_description.hpp"
#include "diagnostics/tail_file.hpp"
#include "lib/app_log.hpp"
#include "platform/os_version.hpp"
#include "vpn/service_client.hpp"

#include <fmt/format.h>

namespace corvane_lib::diagnostics {
namespace {

using corvane_common::ipc::ConnectionState;
using corvane_common::ipc::TunnelProtocol;

constexpr std::string_view kServiceLogName = "service.log";
constexpr std::string_view kPreviousServiceLogName = "service.previous.log";

[[nodiscard]] std::string_view state_name(ConnectionState state) {
    switch (state) {
        case ConnectionState::disconnected: return "Disconnected";
        case ConnectionState::connecting: return "Connecting";
        case ConnectionState::connected: return "Connected";
        case ConnectionState::disconnecting: return "Disconnecting";
        case ConnectionState::error: return "Error";
    }
    return "Error";
}

[[nodiscard]] std::string protocol_text(const std::optional<TunnelProtocol>& protocol) {
    if (!protocol) return "None";
    switch (*protocol) {
        case TunnelProtocol::wireguard: return "Some(WireGuard)";
        case TunnelProtocol::openvpn: return "Some(OpenVpn)";
        case TunnelProtocol::xray: return "Some(Xray)";
    }
    return "None";
}

void append_tail(std::string& report, std::string_view name, const std::filesystem::path& file, std::size_t lines) {
    report += fmt::format("\n--- {} (end) ---\n", name);
    report += tail_file(file, lines);
}

}  // namespace

ReportSources ReportSources::of_this_system() {
    return {logs_dir(), corvane_core::vpn::service_data_dir(),
            std::filesystem::path(platform::os_version::kOsReleasePath)};
}

std::string service_text(const StatusOutcome& status) {
    if (!status) return fmt::format("not reachable: {}", status.error().fmt());
    if (!status->status) return "answered without a status";
    const auto& s = *status->status;
    return fmt::format("state {}, protocol {}, kill switch {}, error {}", state_name(s.state),
                       protocol_text(s.protocol), s.kill_switch_active ? "on" : "off",
                       s.error_message ? *s.error_message : std::string("none"));
}

std::string build_report(const StatusOutcome& status, const ReportSources& sources) {
    std::string report = fmt::format("Corvane {} diagnostics\n", corvane_core::app_version());
    report += fmt::format("System: {}\n", os_description(sources.os_release));
    report += fmt::format("Service: {}\n", service_text(status));
    if (sources.app_logs) {
        append_tail(report, kAppLogName, *sources.app_logs / kAppLogName, kCurrentLogLines);
        append_tail(report, kPreviousAppLogName, *sources.app_logs / kPreviousAppLogName, kPreviousLogLines);
    }
    append_tail(report, kServiceLogName, sources.service_data / kServiceLogName, kCurrentLogLines);
    append_tail(report, kPreviousServiceLogName, sources.service_data / kPreviousServiceLogName, kPreviousLogLines);
    report += '\n';
    return report;
}

}  // namespace corvane_lib::diagnostics
