#include "diagnostics/report.hpp"

#include "api_manager/app_config.hpp"
#include "common/text.hpp"
#include "diagnostics/os_description.hpp"
#include "diagnostics/tail_file.hpp"
#include "lib/app_log.hpp"
#include "platform/os_version.hpp"
#include "vpn/service_client.hpp"

#include <fmt/format.h>

namespace corvane_lib::diagnostics {
namespace {

namespace text = corvane_common::text;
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

// How a section's heading line starts.
constexpr std::string_view kHeadingStart = "---";
// Put before an embedded line that starts like a heading, as the log writer
// indents the further lines of a record.
constexpr std::string_view kForeignLineIndent = "    ";

// The tail of a log as the report shows it. The file is outside text: the
// user may have edited it, and a log written before its writer indented
// every continuation may hold lines of anyone's making. Controls are
// escaped, and a line that starts like a heading (none of the log writer's
// lines does) is indented, so the report holds no section it did not make.
[[nodiscard]] std::string embedded_log(std::string_view tail) {
    const std::string escaped = text::escape_controls(tail, text::LineFeeds::kept);
    std::string out;
    out.reserve(escaped.size());
    for (std::string_view rest = escaped;;) {
        const size_t feed = rest.find('\n');
        const std::string_view line = rest.substr(0, feed);
        if (line.starts_with(kHeadingStart)) out += kForeignLineIndent;
        out += line;
        if (feed == std::string_view::npos) break;
        out += '\n';
        rest.remove_prefix(feed + 1);
    }
    return out;
}

void append_tail(std::string& report, std::string_view name, const std::filesystem::path& file, std::size_t lines) {
    report += fmt::format("\n{} {} (end) {}\n", kHeadingStart, name, kHeadingStart);
    report += embedded_log(tail_file(file, lines));
}

}  // namespace

ReportSources ReportSources::of_this_system() {
    return {logs_dir(), corvane_core::vpn::service_data_dir(),
            std::filesystem::path(platform::os_version::kOsReleasePath)};
}

std::string service_text(const StatusOutcome& status) {
    if (!status)
        return fmt::format("not reachable: {}", text::escape_controls(status.error().fmt(), text::LineFeeds::escaped));
    if (!status->status) return "answered without a status";
    const auto& s = *status->status;
    // The error is the service's text, which any local user can set.
    return fmt::format(
        "state {}, protocol {}, kill switch {}, error {}", state_name(s.state), protocol_text(s.protocol),
        s.kill_switch_active ? "on" : "off",
        s.error_message ? text::escape_controls(*s.error_message, text::LineFeeds::escaped) : std::string("none"));
}

std::string build_report(const StatusOutcome& status, const ReportSources& sources) {
    std::string report = fmt::format("Corvane {} diagnostics\n", corvane_core::app_version());
    // The release file's values are the system's, not the app's.
    report += fmt::format("System: {}\n",
                          text::escape_controls(os_description(sources.os_release), text::LineFeeds::escaped));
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
