#pragma once
// The plain-text support report: version, system, the service's own view
// of its state, and the ends of the application's and the service's logs,
// masked before it is handed out.

#include "api_manager/core_error.hpp"
#include "common/ipc/messages.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane_lib::diagnostics {

inline constexpr std::size_t kCurrentLogLines = 150;
inline constexpr std::size_t kPreviousLogLines = 40;

// Where the report reads from.
struct ReportSources {
    std::optional<std::filesystem::path> app_logs;  // none: the two app sections are left out
    std::filesystem::path service_data;
    std::filesystem::path os_release;

    // The per-user log folder, the service data folder and the system's release file.
    [[nodiscard]] static ReportSources of_this_system();
};

using StatusOutcome = std::expected<corvane_common::ipc::ServiceResponse, corvane_core::CoreError>;

// "state Connected, protocol Some(WireGuard), kill switch on, error none",
// "answered without a status" or "not reachable: {error}".
[[nodiscard]] std::string service_text(const StatusOutcome& status);

// The report before masking.
[[nodiscard]] std::string build_report(const StatusOutcome& status, const ReportSources& sources);

}  // namespace corvane_lib::diagnostics
