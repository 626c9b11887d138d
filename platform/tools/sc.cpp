// sc: the Windows service-control tool over the host's service manager
// model, for the command lines the system uses:
//
//   sc query NAME
//   sc start NAME [ARG...]
//   sc stop NAME
//   sc failure NAME reset= SECONDS actions= ACTION/DELAY[/ACTION/DELAY...]
//   sc description NAME TEXT
//
// Output and exit codes follow Windows: a failure prints "[SC] CALL FAILED
// CODE:" with the system's text and exits with the error code, or with 1
// when the code does not fit the host's 8-bit exit status.

#include "platform/scm.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace scm = platform::scm;

namespace {

[[nodiscard]] int usage() {
    std::fputs(
        "DESCRIPTION:\n        SC is a command line program used for communicating with the\n"
        "        Service Control Manager and services.\n"
        "USAGE:\n        sc query|start|stop|failure|description NAME [options]\n",
        stdout);
    return static_cast<int>(scm::ERROR_INVALID_PARAMETER);
}

[[nodiscard]] int failed(std::string_view call, const scm::Error& error) {
    // The text without the "(os error N)" tail, as sc prints it.
    std::string text = error.text;
    if (auto at = text.rfind(" (os error "); at != std::string::npos) text.erase(at);
    fmt::print("[SC] {} FAILED {}:\n\n{}\n\n", call, error.code, text);
    return error.code <= 255 ? static_cast<int>(error.code) : 1;
}

[[nodiscard]] std::string state_name(uint32_t state) {
    switch (state) {
        case scm::SERVICE_STOPPED: return "STOPPED";
        case scm::SERVICE_START_PENDING: return "START_PENDING";
        case scm::SERVICE_STOP_PENDING: return "STOP_PENDING";
        case scm::SERVICE_RUNNING: return "RUNNING";
        default: return "UNKNOWN";
    }
}

void print_status(std::string_view name, const scm::ServiceStatus& s, bool with_pid) {
    fmt::print("\nSERVICE_NAME: {}\n", name);
    fmt::print("        TYPE               : {:x}  WIN32_OWN_PROCESS\n", s.service_type);
    fmt::print("        STATE              : {}  {}\n", s.current_state, state_name(s.current_state));
    fmt::print("                                ({}, NOT_PAUSABLE, {})\n",
               (s.controls_accepted & scm::SERVICE_ACCEPT_STOP) ? "STOPPABLE" : "NOT_STOPPABLE",
               (s.controls_accepted & scm::SERVICE_ACCEPT_SHUTDOWN) ? "ACCEPTS_SHUTDOWN" : "IGNORES_SHUTDOWN");
    fmt::print("        WIN32_EXIT_CODE    : {}  (0x{:x})\n", s.win32_exit_code, s.win32_exit_code);
    fmt::print("        SERVICE_EXIT_CODE  : {}  (0x{:x})\n", s.service_specific_exit_code,
               s.service_specific_exit_code);
    fmt::print("        CHECKPOINT         : 0x{:x}\n", s.check_point);
    fmt::print("        WAIT_HINT          : 0x{:x}\n", s.wait_hint);
    if (with_pid) {
        fmt::print("        PID                : {}\n", s.process_id);
        fmt::print("        FLAGS              :\n");
    }
}

[[nodiscard]] std::optional<uint32_t> parse_number(std::string_view text) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(value);
}

// "reset= 86400" and "reset=86400" alike; the value of option `key`.
[[nodiscard]] std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view key) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == key) return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
        if (args[i].starts_with(key) && args[i].size() > key.size()) return args[i].substr(key.size());
    }
    return std::nullopt;
}

[[nodiscard]] std::optional<std::vector<scm::FailureAction>> parse_actions(std::string_view text) {
    std::vector<std::string_view> parts;
    while (true) {
        size_t slash = text.find('/');
        parts.push_back(text.substr(0, slash));
        if (slash == std::string_view::npos) break;
        text.remove_prefix(slash + 1);
    }
    if (parts.size() % 2 != 0) return std::nullopt;
    std::vector<scm::FailureAction> actions;
    for (size_t i = 0; i < parts.size(); i += 2) {
        scm::FailureAction a;
        if (parts[i] == "restart") {
            a.type = scm::FailureAction::Type::restart;
        } else if (parts[i] == "reboot") {
            a.type = scm::FailureAction::Type::reboot;
        } else if (parts[i] == "run") {
            a.type = scm::FailureAction::Type::run;
        } else if (parts[i].empty() || parts[i] == "none") {
            a.type = scm::FailureAction::Type::none;
        } else {
            return std::nullopt;
        }
        auto delay = parse_number(parts[i + 1]);
        if (!delay) return std::nullopt;
        a.delay_ms = *delay;
        actions.push_back(a);
    }
    return actions;
}

}  // namespace

[[nodiscard]] int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 2) return usage();
    const std::string& command = args[0];
    const std::string& name = args[1];
    std::vector<std::string> rest(args.begin() + 2, args.end());

    auto manager = scm::Manager::open(scm::SC_MANAGER_CONNECT);
    if (!manager) return failed("OpenSCManager", manager.error());

    if (command == "query") {
        auto service = manager->open_service(name, scm::SERVICE_QUERY_STATUS);
        if (!service) return failed("EnumQueryServicesStatus:OpenService", service.error());
        auto status = service->query_status();
        if (!status) return failed("QueryServiceStatus", status.error());
        print_status(service->name(), *status, false);
        return 0;
    }
    if (command == "start") {
        auto service = manager->open_service(name, scm::SERVICE_START | scm::SERVICE_QUERY_STATUS);
        if (!service) return failed("OpenService", service.error());
        auto status = service->start(rest);
        if (!status) return failed("StartService", status.error());
        print_status(service->name(), *status, true);
        return 0;
    }
    if (command == "stop") {
        auto service = manager->open_service(name, scm::SERVICE_STOP | scm::SERVICE_QUERY_STATUS);
        if (!service) return failed("OpenService", service.error());
        auto status = service->control(scm::SERVICE_CONTROL_STOP);
        if (!status) return failed("ControlService", status.error());
        print_status(service->name(), *status, false);
        return 0;
    }
    if (command == "failure") {
        auto reset = option_value(rest, "reset=");
        auto actions_text = option_value(rest, "actions=");
        std::optional<uint32_t> reset_s = reset ? parse_number(*reset) : std::nullopt;
        auto actions = actions_text ? parse_actions(*actions_text) : std::nullopt;
        if (!reset_s || !actions) return usage();
        auto service = manager->open_service(name, scm::SERVICE_CHANGE_CONFIG | scm::SERVICE_QUERY_CONFIG);
        if (!service) return failed("OpenService", service.error());
        if (auto r = service->set_failure_actions({*reset_s, *actions}); !r) {
            return failed("ChangeServiceConfig2", r.error());
        }
        std::puts("[SC] ChangeServiceConfig2 SUCCESS");
        return 0;
    }
    if (command == "description") {
        if (rest.empty()) return usage();
        std::string text = rest[0];
        for (size_t i = 1; i < rest.size(); ++i) text += " " + rest[i];
        auto service = manager->open_service(name, scm::SERVICE_CHANGE_CONFIG | scm::SERVICE_QUERY_CONFIG);
        if (!service) return failed("OpenService", service.error());
        if (auto r = service->set_description(text); !r) return failed("ChangeServiceConfig2", r.error());
        std::puts("[SC] ChangeServiceConfig2 SUCCESS");
        return 0;
    }
    return usage();
}
