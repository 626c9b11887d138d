// Program entry: options, log preparation and set-up, install, uninstall,
// the service main with its control handler, and the panic hook.

#include "host/service_host.hpp"

#include "common_names.hpp"

#include "common/log.hpp"
#include "exec/command_runner.hpp"
#include "guards/kill_switch/bridge.hpp"
#include "host/data_dir.hpp"
#include "platform/process.hpp"
#include "platform/safe_fs.hpp"
#include "platform/wfp.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <thread>

#include <fmt/format.h>

namespace corvane_service::host {

namespace {

constexpr std::string_view kTarget = "corvane_service";

// Goes to stdout for the help option and to stderr, with exit code 2, for an unknown one. A new
// option has to be added both here and in `select_mode`.
constexpr std::string_view kUsage =
    "Usage: corvane-service [--install | --uninstall [--keep-state] | --console | --version]\n"
    "Without an option it runs as the service (started by the system).";
constexpr std::string_view kDisplayName = "Corvane Service";
constexpr std::string_view kDescription = "Corvane background service for VPN tunnel management";
// In the terms of `sc`: the failure count returns to zero after 86400 seconds, one day, without a
// failure.
constexpr std::string_view kFailureReset = "86400";
// Pairs of action and delay in milliseconds: a restart after 5 seconds, then after 10, then after
// 30 for the third failure and later ones.
constexpr std::string_view kFailureActions = "restart/5000/restart/10000/restart/30000";
constexpr uint64_t kScLimitSeconds = 10;

constexpr std::string_view kLogFile = "service.log";
// What the filtering platform mends of its own accord concerns the kill
// switch's bridge above all.
constexpr std::string_view kFilteringTarget = "corvane_service::kill_switch";
// Past this a running service starts "service.log" anew, keeping the
// older lines in "service.log.1": a flood cannot fill the disk.
constexpr uint64_t kLogFileLimitBytes = 16ull << 20;
// Its extension is `1`, not `log`, so `prepare_log` has to test for the whole name.
constexpr std::string_view kRotatedLogFile = "service.log.1";
constexpr std::string_view kPreviousLogFile = "service.previous.log";
constexpr std::string_view kLogExtension = "log";
constexpr std::string_view kSavedStateFile = "kill_switch.json";

constexpr uint32_t kInstallManagerAccess = platform::scm::SC_MANAGER_CONNECT | platform::scm::SC_MANAGER_CREATE_SERVICE;
// One handle serves the whole uninstall: stop for the control, query for the polling, delete for
// the removal.
constexpr uint32_t kUninstallServiceAccess =
    platform::scm::DELETE | platform::scm::SERVICE_STOP | platform::scm::SERVICE_QUERY_STATUS;

namespace scm = platform::scm;

// The extension of a file name: after the last dot, a leading dot not counting.
[[nodiscard]] std::optional<std::string_view> extension(std::string_view name) {
    // `service.log` gives `log`, `service.log.1` gives `1`, and `.log` gives nothing, so a file
    // named just `.log` does not count as a log.
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// Outside service mode `data` is not used and callers pass an empty path. In service mode this
// must come after `prepare_log`, which renames the old `service.log` before the sink opens that
// name.
void set_up_logger(bool service_mode, const std::filesystem::path& data) {
    auto config = logging::config_from_environment("info");
    if (service_mode) {
        std::error_code ec;
        std::filesystem::create_directories(data, ec);
        // When the file sink cannot be made, the configuration keeps the sink it came with and the
        // service still starts.
        if (auto sink = logging::rotating_file_sink((data / kLogFile).string(), true, kLogFileLimitBytes))
            config.sink = std::move(sink);
    }
    logging::install(std::move(config));
    platform::wfp::set_report_sink([](std::string_view text) { logging::error(kFilteringTarget, "{}", text); });
    // An exception nobody catches ends here, so its text reaches the log before the process exits.
    // A `std::terminate` with no current exception leaves the message empty.
    std::set_terminate([] {
        PanicInfo info{"unknown location", std::nullopt};
        if (auto current = std::current_exception()) {
            try {
                std::rethrow_exception(current);
            } catch (const std::exception& e) {
                info.message = e.what();
            } catch (...) {
                info.message = "unknown exception";
            }
        }
        ServiceHost::panic_hook(info);
    });
}

// Shared by a new registration and an update, so installing over an existing service sets the same
// values. The path is quoted because one with spaces could otherwise be read as a program and its
// arguments.
[[nodiscard]] scm::ServiceConfig registration(const std::filesystem::path& executable) {
    scm::ServiceConfig config;
    config.display_name = std::string(kDisplayName);
    config.service_type = scm::SERVICE_WIN32_OWN_PROCESS;
    config.start_type = scm::SERVICE_AUTO_START;
    config.error_control = scm::SERVICE_ERROR_NORMAL;
    config.binary_path = scm::quote_argument(executable.string());
    return config;
}

// The uninstall's steps on this machine.
class SystemUninstallSteps : public UninstallSteps {
public:
    std::expected<void, std::string> open_service() override {
        auto manager = scm::Manager::open(scm::SC_MANAGER_CONNECT);
        if (!manager) return std::unexpected(manager.error().text);
        auto service = ServiceHost::open_service(*manager, kUninstallServiceAccess);
        if (!service) return std::unexpected(service.error().text);
        service_ = std::move(*service);
        return {};
    }
    void send_stop() override {
        if (service_) (void)service_->control(scm::SERVICE_CONTROL_STOP);
    }
    // Also true when the state cannot be read: the wait in `uninstall` then ends at once instead
    // of running to its deadline.
    bool is_stopped() override {
        if (!service_) return true;
        auto status = service_->query_status();
        return !status || status->current_state == scm::SERVICE_STOPPED;
    }
    // A missing file is no error, and a failed removal is passed over so that the uninstall goes
    // on to the bridge.
    void delete_saved_state() override {
        std::error_code ec;
        std::filesystem::remove(DataDir::path() / kSavedStateFile, ec);
    }
    std::expected<bool, std::string> remove_bridge() override { return guards::kill_switch::remove_bridge(); }
    std::expected<void, std::string> delete_service() override {
        if (!service_) return std::unexpected(scm::make_error(scm::ERROR_SERVICE_DOES_NOT_EXIST).text);
        if (auto removed = service_->remove(); !removed) return std::unexpected(removed.error().text);
        return {};
    }

private:
    // Set by a successful `open_service`; the stop, the polling and the deletion all go through
    // this handle, so the opening has to come first.
    std::optional<scm::Service> service_;
};

}  // namespace

// With location `a.cpp:12:3` and message `bad` the text is `panicked at a.cpp:12:3:` followed by
// `bad` on its own line; without a message it ends after the location.
std::string PanicInfo::description() const {
    std::string out = "panicked at " + location;
    if (message) out += ":\n" + *message;
    return out;
}

void panic(std::string_view message, std::source_location where) {
    ServiceHost::panic_hook(
        PanicInfo{fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column()), std::string(message)});
}

// Both `panic` and the terminate handler end here. The log line has to come first, as nothing
// after the exit runs, destructors included.
void ServiceHost::panic_hook(const PanicInfo& info) {
    logging::error(kTarget, "PANIC in Corvane service: {}", info.description());
    // At once, without unwinding: in service mode the manager sees the
    // process end without a stopped report and restarts it.
    platform::process::exit_immediately(1);
}

// `data_dir_` is built from the member `runner_`, not from the emptied parameter, so `runner_`
// must stay declared before it in the class. Both then share one runner.
ServiceHost::ServiceHost(std::shared_ptr<const exec::CommandRunner> runner)
    : runner_(std::move(runner)), data_dir_(runner_) {}

int ServiceHost::entry(int argc, char** argv) {
    // Lives until `main` returns, so the `this` held by the dispatcher callback stays valid while
    // the service runs.
    const ServiceHost host;
    return host.main(std::vector<std::string>(argv, argv + argc));
}

// Only the first argument after the program name chooses the mode: `--keep-state --uninstall` is
// unknown, while `--uninstall --keep-state` is an uninstall.
ServiceHost::Mode ServiceHost::select_mode(const std::vector<std::string>& args) {
    if (args.size() <= 1) return Mode::service;
    const std::string& first = args[1];
    if (first == "--install") return Mode::install;
    if (first == "--uninstall") return Mode::uninstall;
    if (first == "--console") return Mode::console;
    if (first == "--version" || first == "-V") return Mode::version;
    if (first == "--help" || first == "-h") return Mode::help;
    return Mode::unknown;
}

int ServiceHost::main(const std::vector<std::string>& args) const {
    const Mode mode = select_mode(args);
    switch (mode) {
        case Mode::version: fmt::print(stdout, "corvane-service {}\n", CORVANE_VERSION); return 0;
        case Mode::help: fmt::print(stdout, "{}\n", kUsage); return 0;
        // `args[1]` exists here, since `select_mode` answers unknown only when there are at least
        // two arguments.
        case Mode::unknown: fmt::print(stderr, "Unknown option '{}'.\n{}\n", args[1], kUsage); return 2;
        case Mode::service: {
            const auto data = DataDir::path();
            // Comes before the log steps: they rename, delete and create files in this folder,
            // which must not happen in one that is about to be moved aside.
            DataDir::check_owner(data);
            prepare_log(data, true);
            set_up_logger(true, data);
            auto dispatched = scm::run_dispatcher(
                kServiceName, [this](std::vector<std::string> given) { service_main(std::move(given)); });
            if (!dispatched) logging::error(kTarget, "Service failed: {}", dispatched.error().text);
            return 0;
        }
        case Mode::uninstall: {
            bool keep_state = std::ranges::find(args, std::string("--keep-state")) != args.end();
            // Keeping the state keeps the logs too. Otherwise they go before the service is
            // stopped.
            if (!keep_state) prepare_log(DataDir::path(), false);
            set_up_logger(false, {});
            SystemUninstallSteps steps;
            return uninstall(keep_state, steps, stdout, stderr);
        }
        case Mode::install: set_up_logger(false, {}); return install(stdout, stderr);
        case Mode::console:
            set_up_logger(false, {});
            fmt::print(stdout, "Corvane Service running in console mode (Ctrl+C to stop)\n");
            std::fflush(stdout);
            console_runtime();
            return 0;
    }
    return 0;
}

// In service mode the last run's log survives one start as `service.previous.log`, and other logs
// are deleted. Without service mode every log goes, the previous one included. Each failure is
// passed over, so a log problem does not stop the start or the uninstall.
void ServiceHost::prepare_log(const std::filesystem::path& data, bool service_mode) {
    if (service_mode) {
        std::error_code ec;
        // Must precede the listing below: a `service.log` still under its own name would be
        // deleted with the other logs.
        std::filesystem::rename(data / kLogFile, data / kPreviousLogFile, ec);
    }
    auto dir = platform::safe_fs::Dir::open(data);
    if (!dir) return;
    auto names = dir->list();
    if (!names) return;
    for (const auto& name : *names) {
        if (service_mode && name == kPreviousLogFile) continue;
        // The rotated half of a log goes as the other logs do.
        if (extension(name) == kLogExtension || name == kRotatedLogFile) (void)dir->unlink_file(name);
    }
}

std::expected<scm::Service, scm::Error> ServiceHost::open_service(const scm::Manager& manager, uint32_t access) {
    return manager.open_service(kServiceName, access);
}

int ServiceHost::install(std::FILE* out, std::FILE* err) const {
    auto fail = [&](const std::string& text) {
        fmt::print(err, "Failed to install service: {}\n", text);
        return 1;
    };
    auto manager = scm::Manager::open(kInstallManagerAccess);
    if (!manager) return fail(manager.error().text);
    auto found = platform::process::current_executable();
    if (!found) return fail(fmt::format("{} (os error {})", found.error().text, found.error().code));
    const std::filesystem::path& executable = *found;

    const auto config = registration(executable);
    // Any failure to open, not just a missing service, leads to the creation; if that fails too,
    // its error is the one shown.
    if (auto existing = open_service(*manager, scm::SERVICE_CHANGE_CONFIG)) {
        if (auto changed = existing->change_config(config); !changed) return fail(changed.error().text);
        fmt::print(out, "Existing Corvane Service updated to {}\n", executable.string());
    } else {
        auto created = manager->create_service(kServiceName, config, scm::SERVICE_CHANGE_CONFIG);
        if (!created) return fail(created.error().text);
    }
    // Pushes the update line out before the two `sc` runs, each of which may take up to 10
    // seconds.
    std::fflush(out);

    // Recovery and description; their outcome does not decide the install.
    (void)runner_->run_with_timeout(
        exec::Command{"sc",
                      {"failure", std::string(kServiceName), "reset=", std::string(kFailureReset),
                       "actions=", std::string(kFailureActions)}},
        kScLimitSeconds);
    (void)runner_->run_with_timeout(
        exec::Command{"sc", {"description", std::string(kServiceName), std::string(kDescription)}}, kScLimitSeconds);

    fmt::print(out, "Corvane Service installed successfully\n");
    return 0;
}

int ServiceHost::uninstall(bool keep_state, UninstallSteps& steps, std::FILE* out, std::FILE* err,
                           UninstallTimings timings) {
    // The service goes first and is waited for: its stop routine arms the
    // kill-switch bridge, so removing the bridge before would leave the
    // machine blocked with no service left.
    auto opened = steps.open_service();
    if (opened) {
        steps.send_stop();
        // Reaching the limit is not an error: the uninstall goes on to the clean-up and the
        // deletion. The state is tested before each pause, so a service that is already stopped
        // costs no wait.
        const auto deadline = timings.now() + timings.stop_limit;
        while (!steps.is_stopped() && timings.now() < deadline) timings.pause(timings.poll_interval);
    }
    // Also when the service is missing or cannot be opened: what it left
    // must not keep blocking the machine.
    if (!keep_state) {
        steps.delete_saved_state();
        // A bridge that stays behind is reported but does not change the exit code; only opening
        // or deleting the service does.
        if (auto removed = steps.remove_bridge(); !removed) {
            fmt::print(err, "Could not remove the kill switch bridge: {}\n", removed.error());
        }
    }
    // Checked only now so that the clean-up above has run. A missing service therefore still gives
    // exit code 1, even when its leftovers were removed.
    if (!opened) {
        fmt::print(err, "Failed to uninstall service: {}\n", opened.error());
        return 1;
    }
    if (auto deleted = steps.delete_service(); !deleted) {
        fmt::print(err, "Failed to uninstall service: {}\n", deleted.error());
        return 1;
    }
    fmt::print(out, "Corvane Service uninstalled successfully\n");
    return 0;
}

uint32_t ServiceHost::on_control(uint32_t control, uint32_t, void*, const StopSignal::Sender& stop) {
    switch (control) {
        case scm::SERVICE_CONTROL_STOP:
        case scm::SERVICE_CONTROL_SHUTDOWN:
            logging::info(kTarget, "Service stop/shutdown requested");
            // Only signals: the pipe server ends on it, and the stop steps then run inside
            // `run_core`, so the control handler returns without waiting for the tunnel.
            stop.set();
            return 0;
        case scm::SERVICE_CONTROL_INTERROGATE: return 0;
        // The standard answer for a control the service does not handle.
        default: return scm::ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void ServiceHost::service_main(std::vector<std::string>) const {
    std::optional<asio::io_context> runtime;
    try {
        // The hint 1 tells asio that a single thread runs the context. The optional lets the
        // construction be caught here while the context lives to the end of the function.
        runtime.emplace(1);
    } catch (const std::exception& e) {
        logging::error(kTarget, "Service error: {}", e.what());
        return;
    }
    auto [sender, receiver] = StopSignal::make(runtime->get_executor());
    // The control handler keeps a sender beyond the runtime: once the
    // runtime goes, a late control only stores its value.
    struct Detach {
        const StopSignal::Sender& sender;
        // Declared after `runtime`, so destroyed before it: the sender is detached while the
        // context still exists, on the early returns as well.
        ~Detach() { sender.detach_runtime(); }
    } detach{sender};
    // The handler holds its own copy of the sender, so it does not depend on the local one, which
    // is gone when this function returns.
    auto handle = scm::register_control_handler(
        kServiceName, [stop = sender](uint32_t control, uint32_t event_type, void* event_data) {
            return ServiceHost::on_control(control, event_type, event_data, stop);
        });
    if (!handle) {
        logging::error(kTarget, "Service error: {}", handle.error().text);
        return;
    }
    // Running is reported before `run_core` starts, so the hardening, whose `icacls` calls may
    // take up to 30 seconds each, does not hold up the report. The accepted controls match those
    // `on_control` turns into a stop.
    scm::ServiceStatus status;
    status.service_type = scm::SERVICE_WIN32_OWN_PROCESS;
    status.current_state = scm::SERVICE_RUNNING;
    status.controls_accepted = scm::SERVICE_ACCEPT_STOP | scm::SERVICE_ACCEPT_SHUTDOWN;
    if (auto reported = scm::set_service_status(*handle, status); !reported) {
        logging::error(kTarget, "Service error: {}", reported.error().text);
        return;
    }
    logging::info(kTarget, "Corvane Service is running");

    asio::co_spawn(*runtime, run_core(std::move(receiver)), [&](std::exception_ptr failure) {
        // Needed for `run` to return: the supervision task loops without end and would keep the
        // context busy after `run_core` is done.
        runtime->stop();
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                // Ends the process before the stopped report below, which the manager takes as a
                // failure and answers with the recovery actions.
                panic(e.what());
            }
        }
    });
    // Blocks this thread for the whole service run. A `run_core` that gives up during preparation,
    // for example because the pipe name is taken, ends without an exception and reaches the
    // stopped report like a normal stop.
    runtime->run();

    status.current_state = scm::SERVICE_STOPPED;
    // A stopped service takes no more controls. The service type set earlier is kept, as the same
    // status object is sent again.
    status.controls_accepted = 0;
    if (auto reported = scm::set_service_status(*handle, status); !reported) {
        logging::error(kTarget, "Service error: {}", reported.error().text);
        return;
    }
    logging::info(kTarget, "Corvane Service stopped");
}

}  // namespace corvane_service::host
