#pragma once
// The service control manager on the host: a small model whose state lives
// in `<host root>/scm/` (registrations, status, failure actions and
// description), driven by the service's own install and uninstall and by
// the host `sc` tool.
//
// Starting a service starts a monitor, a process of its own among the host
// tools, that stays for as long as the service runs: it launches the registered binary with a control channel (the
// marker that tells the dispatcher the manager started it), records the
// status reports that come over it, and, when the process ends without
// having reported "stopped", applies the recorded restart actions. The
// stop control reaches the service as SIGTERM, which its dispatcher hands
// to the registered control handler. The service inherits the environment
// of whoever started it (unlike on Windows), so a test machine's settings
// reach it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::scm {

// A Windows error code and its text as the service-control layer shows
// it: "The specified service does not exist as an installed service. (os error 1060)".
struct Error {
    uint32_t code = 0;
    std::string text;
};
[[nodiscard]] Error make_error(uint32_t code);

inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr uint32_t ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr uint32_t ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr uint32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr uint32_t ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr uint32_t ERROR_SERVICE_EXISTS = 1073;

// Access rights.
inline constexpr uint32_t SC_MANAGER_CONNECT = 0x0001;
inline constexpr uint32_t SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr uint32_t SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr uint32_t SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr uint32_t SERVICE_QUERY_STATUS = 0x0004;
inline constexpr uint32_t SERVICE_START = 0x0010;
inline constexpr uint32_t SERVICE_STOP = 0x0020;
inline constexpr uint32_t SERVICE_INTERROGATE = 0x0080;
inline constexpr uint32_t DELETE = 0x00010000;

inline constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr uint32_t SERVICE_AUTO_START = 2;
inline constexpr uint32_t SERVICE_ERROR_NORMAL = 1;

// States, controls and accepted controls.
inline constexpr uint32_t SERVICE_STOPPED = 1;
inline constexpr uint32_t SERVICE_START_PENDING = 2;
inline constexpr uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr uint32_t SERVICE_RUNNING = 4;
inline constexpr uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr uint32_t SERVICE_ACCEPT_STOP = 0x1;
inline constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x4;

struct ServiceConfig {
    std::string display_name;
    uint32_t service_type = SERVICE_WIN32_OWN_PROCESS;
    uint32_t start_type = SERVICE_AUTO_START;
    uint32_t error_control = SERVICE_ERROR_NORMAL;
    std::string binary_path;  // a Windows command line: quoted program path, arguments
    bool operator==(const ServiceConfig&) const = default;
};

struct ServiceStatus {
    uint32_t service_type = SERVICE_WIN32_OWN_PROCESS;
    uint32_t current_state = SERVICE_STOPPED;
    uint32_t controls_accepted = 0;
    uint32_t win32_exit_code = 0;
    uint32_t service_specific_exit_code = 0;
    uint32_t check_point = 0;
    uint32_t wait_hint = 0;
    uint32_t process_id = 0;  // 0 when no process runs
    bool operator==(const ServiceStatus&) const = default;
};

struct FailureAction {
    enum class Type { none, restart, reboot, run };
    Type type = Type::none;
    uint32_t delay_ms = 0;
    bool operator==(const FailureAction&) const = default;
};

struct FailureActions {
    uint32_t reset_period_s = 0;  // the failure count resets after this long without a failure
    std::vector<FailureAction> actions;
    bool operator==(const FailureActions&) const = default;
};

class Service {
public:
    const std::string& name() const { return name_; }

    [[nodiscard]] std::expected<ServiceConfig, Error> query_config() const;
    [[nodiscard]] std::expected<void, Error> change_config(const ServiceConfig& config);
    [[nodiscard]] std::expected<std::optional<std::string>, Error> description() const;
    [[nodiscard]] std::expected<void, Error> set_description(std::optional<std::string> description);
    [[nodiscard]] std::expected<FailureActions, Error> failure_actions() const;
    [[nodiscard]] std::expected<void, Error> set_failure_actions(const FailureActions& actions);

    [[nodiscard]] std::expected<ServiceStatus, Error> query_status() const;
    // Stop (SIGTERM to the service) and interrogate; the answer is the
    // status the service last reported.
    [[nodiscard]] std::expected<ServiceStatus, Error> control(uint32_t control_code);
    // Launches the service under a monitor and returns once its dispatcher
    // has connected (bounded). The monitor is a fresh process, so a start
    // may come while other threads of the caller run.
    [[nodiscard]] std::expected<ServiceStatus, Error> start(const std::vector<std::string>& args);
    // DeleteService: gone at once when stopped, else when it stops.
    [[nodiscard]] std::expected<void, Error> remove();

private:
    friend class Manager;
    Service(std::string name, uint32_t access) : name_(std::move(name)), access_(access) {}
    std::string name_;
    uint32_t access_ = 0;
};

class Manager {
public:
    [[nodiscard]] static std::expected<Manager, Error> open(uint32_t access);
    [[nodiscard]] std::expected<Service, Error> open_service(std::string_view name, uint32_t access) const;
    [[nodiscard]] std::expected<Service, Error> create_service(std::string_view name, const ServiceConfig& config,
                                                               uint32_t access) const;

private:
    explicit Manager(uint32_t access) : access_(access) {}
    uint32_t access_ = 0;
};

[[nodiscard]] std::filesystem::path folder();  // <host root>/scm

// --- The service process's side -------------------------------------------

using ServiceMain = std::function<void(std::vector<std::string> args)>;
using ControlHandler = std::function<uint32_t(uint32_t control, uint32_t event_type, void* event_data)>;

struct StatusHandle {
    int id = 0;
};

// StartServiceCtrlDispatcher with one entry: runs `main` on a thread of its
// own and delivers controls to the registered handler on the calling
// thread; returns when `main` has returned. Fails at once (1063) when the
// process was not started by the manager.
[[nodiscard]] std::expected<void, Error> run_dispatcher(std::string_view name, ServiceMain main);
[[nodiscard]] std::expected<StatusHandle, Error> register_control_handler(std::string_view name,
                                                                          ControlHandler handler);
[[nodiscard]] std::expected<void, Error> set_service_status(StatusHandle handle, const ServiceStatus& status);

// --- Windows command-line rules for the binary path ------------------------

// Quotes an argument when it holds a space, tab, line feed, vertical tab or
// double quote, escaping quotes and the backslashes before them.
[[nodiscard]] std::string quote_argument(std::string_view argument);
// Splits a command line as the C runtime of Windows does.
[[nodiscard]] std::vector<std::string> split_command_line(std::string_view command_line);

}  // namespace platform::scm
