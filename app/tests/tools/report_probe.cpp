// Prints the diagnostics report, masked, for the service data folder given
// as the one argument, as the user this program runs as: a report made
// without the service, whose status counts as not reachable.

#include "diagnostics/redact.hpp"
#include "diagnostics/report.hpp"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    auto sources = corvane_lib::diagnostics::ReportSources::of_this_system();
    sources.service_data = argv[1];
    const corvane_lib::diagnostics::StatusOutcome status =
        std::unexpected(corvane_core::CoreError(corvane_core::CoreError::Service{"not asked"}));
    const std::string report =
        corvane_lib::diagnostics::redact(corvane_lib::diagnostics::build_report(status, sources));
    std::fputs(report.c_str(), stdout);
    return 0;
}
