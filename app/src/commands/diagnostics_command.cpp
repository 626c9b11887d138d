#include "commands/commands.hpp"
#include "diagnostics/redact.hpp"
#include "diagnostics/report.hpp"

#include <nlohmann/json.hpp>

namespace corvane_lib::commands {

Task get_diagnostics(const Context& context, const Invocation&) {
    auto asking = context.service(corvane_common::ipc::command::GetStatus{});
    auto status = co_await std::move(asking);
    // The log reads are short and done on this worker thread.
    const auto sources =
        context.report_sources ? *context.report_sources : diagnostics::ReportSources::of_this_system();
    const std::string report = diagnostics::redact(diagnostics::build_report(status, sources));
    co_return nlohmann::json(report).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace corvane_lib::commands
