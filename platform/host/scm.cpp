/*
 * Runs Windows-style services on Linux from JSON records, with one monitor process for a started
 * service. Service::start spawns the monitor and waits on a pipe for its "ok" or "err" line. The
 * monitor launches the service with a control socket, records the status lines it sends and
 * applies its failure actions. Inside the service, run_dispatcher answers "connect" on that
 * socket, runs the service's main on a thread and turns SIGTERM into a stop control. The manager's
 * lock orders changes to the records, while the monitor's own lock file tells whether a service is
 * started.
 */
#include "platform/scm.hpp"

#include "platform/atomic_file.hpp"
#include "platform/host_root.hpp"

#include "platform/process.hpp"

#include "lock_file.hpp"
#include "posix_io.hpp"
#include "scm_monitor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace platform::scm {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Below the host root this gives scm/lock, scm/services with one .json file for a registration,
// and scm/status with a .json status record and a .lock file for a service's monitor.
constexpr std::string_view kScmFolder = "scm";
constexpr std::string_view kServicesFolder = "services";
constexpr std::string_view kStatusFolder = "status";
constexpr std::string_view kLockFile = "lock";
// The variables by which a launched service finds its control channel.
constexpr const char* kControlFdVariable = "CORVANE_SCM_CONTROL_FD";
constexpr const char* kServiceNameVariable = "CORVANE_SCM_SERVICE";
// launch passes a single descriptor and tells the service this number through the environment, so
// the two must agree.
constexpr int kControlFd = 3;
// How long a start waits for the service's dispatcher to connect (as on Windows).
constexpr auto kConnectTimeout = 30s;
// How long a manager step waits for another one to finish its change.
constexpr auto kLockTimeout = 10s;
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t ERROR_SERVICE_NOT_IN_EXE = 1083;
constexpr size_t kMaxNameLength = 256;
// Written by root and readable by everyone, so that a user without rights can still query a
// service.
constexpr std::uint32_t kRecordMode = 0644;
// The monitor's program, among the host tools.
constexpr std::string_view kMonitorProgram = "scm_monitor";
// How long a start waits for a monitor that refused to end.
constexpr auto kMonitorEndLimit = 5s;

// Changes ASCII letters only, whatever the locale; other bytes, such as those of UTF-8 text, stay
// as they are. Record paths are built from the result, so "MySvc" and "mysvc" name the same
// service.
[[nodiscard]] std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
}

// The name becomes part of a file name, so separators, "." and ".." are refused: with them a
// record could land outside its folder. The cast to unsigned char matters where char is signed: a
// UTF-8 byte such as 0xC3 would otherwise be negative, count as less than 0x20 and be refused.
[[nodiscard]] bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameLength || name == "." || name == "..") return false;
    for (char c : name) {
        if (c == '/' || c == '\\' || c == '\0' || static_cast<unsigned char>(c) < 0x20) return false;
    }
    return true;
}

bool is_admin() { return ::geteuid() == 0; }

std::filesystem::path services_dir() { return folder() / kServicesFolder; }
std::filesystem::path status_dir() { return folder() / kStatusFolder; }
std::filesystem::path registration_path(std::string_view name) { return services_dir() / (lower(name) + ".json"); }
std::filesystem::path status_path(std::string_view name) { return status_dir() / (lower(name) + ".json"); }
std::filesystem::path monitor_lock_path(std::string_view name) { return status_dir() / (lower(name) + ".lock"); }

void ensure_folders() {
    std::error_code ec;
    for (const auto& dir : {folder(), services_dir(), status_dir()}) {
        // The umask may narrow the mode that a new folder gets, so the mode is set once more
        // afterwards; other users need it to reach the records.
        std::filesystem::create_directories(dir, ec);
        ::chmod(dir.c_str(), 0755);
    }
}

// Whole-file replacement, so a reader never sees half a record. The sc
// tool and a service may write at once: each takes a temporary name of its own.
[[nodiscard]] bool write_file_atomically(const std::filesystem::path& path, const std::string& content) {
    return atomic_file::write_replacing(path, content, kRecordMode,
                                        fmt::format("{}-{}", atomic_file::kTempSuffix, ::getpid()))
        .has_value();
}

[[nodiscard]] std::optional<json> read_json(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::stringstream buffer;
    buffer << in.rdbuf();
    // Parsing runs without exceptions and marks bad text as discarded. Bad text, a top level that
    // is not an object and a missing file all give the same empty answer, and callers take each of
    // them for "no record".
    auto doc = json::parse(buffer.str(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    return doc;
}

// Beside the running program when it is one of the host tools (sc, or the
// wireguard tool starting a tunnel service), in the tools folder beside it
// otherwise (the service, a test program).
[[nodiscard]] std::filesystem::path monitor_program() {
    if (auto self = process::current_executable()) {
        auto beside = self->parent_path() / kMonitorProgram;
        std::error_code ec;
        if (std::filesystem::is_regular_file(beside, ec)) return beside;
    }
    return tools_dir() / kMonitorProgram;
}

// The manager's one lock: every read-modify-write of a record, and the
// look-up of a pid followed by its use, happen under it.
class ScmLock {
public:
    // Waits up to kLockTimeout. A lock still held by another step then becomes a request timeout,
    // and any other failure an access error. The folders are made first, because the lock file
    // lies in one of them.
    static std::expected<ScmLock, Error> take() {
        ensure_folders();
        auto fd = host::take_lock_file(folder() / kLockFile, std::chrono::steady_clock::now() + kLockTimeout);
        if (!fd) {
            return std::unexpected(
                make_error(fd.error() == EWOULDBLOCK ? ERROR_SERVICE_REQUEST_TIMEOUT : ERROR_ACCESS_DENIED));
        }
        return ScmLock(*fd);
    }
    // The source gives up its descriptor, so the lock is let go once, by the last owner, and not
    // when a moved-from object ends.
    ScmLock(ScmLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    ScmLock& operator=(ScmLock&&) = delete;
    // Closing the descriptor is what gives up the lock, so its scope is the life of this object.
    ~ScmLock() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    explicit ScmLock(int fd) : fd_(fd) {}
    int fd_;
};

// --- registration records ----------------------------------------------------

struct Registration {
    // The spelling given at creation. The record's file name uses the lower-case form, so this
    // field is what keeps the original letters.
    std::string name;
    ServiceConfig config;
    std::optional<std::string> description;
    FailureActions failure;
    // Set by Service::remove while a monitor holds the service's lock. From then on start, remove
    // and the changing calls refuse the service, and its name cannot be registered again while the
    // record is there.
    bool delete_pending = false;
};

[[nodiscard]] std::string action_name(FailureAction::Type type) {
    switch (type) {
        case FailureAction::Type::none: return "none";
        case FailureAction::Type::restart: return "restart";
        case FailureAction::Type::reboot: return "reboot";
        case FailureAction::Type::run: return "run";
    }
    return "none";
}

// The reverse of action_name. An unknown word reads as none, so a record with an action this code
// does not know leads to no action rather than to a wrong one.
[[nodiscard]] FailureAction::Type action_type(std::string_view name) {
    if (name == "restart") return FailureAction::Type::restart;
    if (name == "reboot") return FailureAction::Type::reboot;
    if (name == "run") return FailureAction::Type::run;
    return FailureAction::Type::none;
}

// A key that is absent takes the default given beside it, so a partial record still loads. The
// name falls back to the one asked for, and a null description, which write_registration stores
// for "no description", leaves the optional empty.
[[nodiscard]] std::optional<Registration> read_registration(std::string_view name) {
    auto doc = read_json(registration_path(name));
    if (!doc) return std::nullopt;
    Registration r;
    r.name = doc->value("name", std::string(name));
    r.config.display_name = doc->value("display_name", "");
    r.config.service_type = doc->value("service_type", SERVICE_WIN32_OWN_PROCESS);
    r.config.start_type = doc->value("start_type", SERVICE_AUTO_START);
    r.config.error_control = doc->value("error_control", SERVICE_ERROR_NORMAL);
    r.config.binary_path = doc->value("binary_path", "");
    if (doc->contains("description") && (*doc)["description"].is_string()) r.description = (*doc)["description"];
    if (doc->contains("failure_actions") && (*doc)["failure_actions"].is_object()) {
        const auto& f = (*doc)["failure_actions"];
        r.failure.reset_period_s = f.value("reset_period", 0u);
        if (f.contains("actions") && f["actions"].is_array()) {
            for (const auto& a : f["actions"]) {
                // An entry that is not an object is left out, which moves the later actions one
                // place forward in the list that the failure count indexes.
                if (!a.is_object()) continue;
                r.failure.actions.push_back({action_type(a.value("type", "none")), a.value("delay", 0u)});
            }
        }
    }
    r.delete_pending = doc->value("delete_pending", false);
    return r;
}

[[nodiscard]] bool write_registration(const Registration& r) {
    json actions = json::array();
    for (const auto& a : r.failure.actions) actions.push_back({{"type", action_name(a.type)}, {"delay", a.delay_ms}});
    json doc = {
        {"name", r.name},
        {"display_name", r.config.display_name},
        {"service_type", r.config.service_type},
        {"start_type", r.config.start_type},
        {"error_control", r.config.error_control},
        {"binary_path", r.config.binary_path},
        {"description", r.description ? json(*r.description) : json(nullptr)},
        {"failure_actions", {{"reset_period", r.failure.reset_period_s}, {"actions", actions}}},
        {"delete_pending", r.delete_pending},
    };
    return write_file_atomically(registration_path(r.name), doc.dump(2) + "\n");
}

// --- status records ----------------------------------------------------------

struct StatusRecord {
    ServiceStatus status;
    uint32_t monitor_pid = 0;
    // Failures since the last reset, used to pick the failure action. It is kept in the record, so
    // a new monitor goes on from the count of an earlier one; a clean stop does not clear it.
    uint32_t failure_count = 0;
    // Seconds since the Unix epoch, 0 when no failure has been recorded.
    int64_t last_failure_unix = 0;
};

// Whether a monitor holds the service's lock, i.e. the service is started.
[[nodiscard]] bool monitor_alive(std::string_view name) { return host::lock_file_held(monitor_lock_path(name)); }

[[nodiscard]] StatusRecord read_status_record(std::string_view name) {
    StatusRecord r;
    auto doc = read_json(status_path(name));
    // Without a record the monitor starts out with no failures counted.
    if (!doc) return r;
    r.status.service_type = doc->value("service_type", SERVICE_WIN32_OWN_PROCESS);
    r.status.current_state = doc->value("state", SERVICE_STOPPED);
    r.status.controls_accepted = doc->value("controls_accepted", 0u);
    r.status.win32_exit_code = doc->value("win32_exit_code", 0u);
    r.status.service_specific_exit_code = doc->value("service_exit_code", 0u);
    r.status.check_point = doc->value("check_point", 0u);
    r.status.wait_hint = doc->value("wait_hint", 0u);
    r.status.process_id = doc->value("pid", 0u);
    r.monitor_pid = doc->value("monitor_pid", 0u);
    r.failure_count = doc->value("failure_count", 0u);
    r.last_failure_unix = doc->value("last_failure", int64_t{0});
    return r;
}

void write_status_record(std::string_view name, const StatusRecord& r) {
    json doc = {
        {"service_type", r.status.service_type},
        {"state", r.status.current_state},
        {"controls_accepted", r.status.controls_accepted},
        {"win32_exit_code", r.status.win32_exit_code},
        {"service_exit_code", r.status.service_specific_exit_code},
        {"check_point", r.status.check_point},
        {"wait_hint", r.status.wait_hint},
        {"pid", r.status.process_id},
        {"monitor_pid", r.monitor_pid},
        {"failure_count", r.failure_count},
        {"last_failure", r.last_failure_unix},
    };
    // Best effort: the monitor's lock, not this record, says whether the service runs.
    static_cast<void>(write_file_atomically(status_path(name), doc.dump(2) + "\n"));
}

// The status as callers see it: a service without a live monitor is stopped
// whatever an old record says.
[[nodiscard]] ServiceStatus current_status(std::string_view name) {
    // A monitor that was killed leaves its last record behind, perhaps one that says "running"
    // with a pid that now belongs to another process. Asking the lock first keeps that pid from
    // reaching callers such as Service::control.
    if (!monitor_alive(name)) return ServiceStatus{};
    return read_status_record(name).status;
}

// --- the monitor ---------------------------------------------------------------

struct Launched {
    process::Child child;
    process::UniqueFd channel;  // our end of the control channel
};

// Best effort: a reader that is gone has nothing left to learn.
void write_all(int fd, std::string_view data) { (void)host::write_all(fd, data); }

// Starts the service with the other end of a fresh control channel at
// descriptor 3, its streams on /dev/null. The error is the errno of the
// failed start.
[[nodiscard]] std::expected<Launched, int> launch(const std::string& name, const std::vector<std::string>& argv) {
    // A blank binary path splits into no words, and argv[0] below needs at least one.
    if (argv.empty()) return std::unexpected(ENOENT);
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return std::unexpected(errno);
    // Our copy of the service's end closes when this function returns. If it stayed open, the
    // monitor would see no end of input after the service closed its side, and the drain in
    // run_monitor would wait for good.
    process::UniqueFd ours(sv[0]), theirs(sv[1]);
    process::SpawnOptions options;
    options.program = argv[0];
    options.args.assign(argv.begin() + 1, argv.end());
    options.stdout_stream = process::Stdio::null();
    options.stderr_stream = process::Stdio::null();
    options.passed_fds = {theirs.get()};
    options.environment = {{kControlFdVariable, std::to_string(kControlFd)}, {kServiceNameVariable, name}};
    auto child = process::spawn(options);
    if (!child) return std::unexpected(child.error().code);
    return Launched{std::move(*child), std::move(ours)};
}

// Reads whole lines from the channel into `pending`; false at end of input.
[[nodiscard]] bool read_lines(int fd, std::string& pending, std::vector<std::string>& out) {
    char buffer[512];
    const ssize_t n = host::retry_on_eintr([&] { return ::read(fd, buffer, sizeof buffer); });
    // Nothing to read just now is not the end of the channel.
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) return false;
    pending.append(buffer, static_cast<size_t>(n));
    // Only whole lines are handed out; the rest waits in pending for the next read. With
    // "connect\nstat" received, out gets "connect" and pending keeps "stat", to be completed by
    // what follows.
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
        out.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
    }
    return true;
}

// Reads the line that set_service_status writes, so the order of the seven numbers must be the
// same in both. The pid is not among them: the monitor knows it from the launch and fills it in. A
// line with another first word or with too few numbers gives nothing.
[[nodiscard]] std::optional<ServiceStatus> parse_status_line(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    ServiceStatus s;
    if (!(in >> word) || word != "status") return std::nullopt;
    if (!(in >> s.service_type >> s.current_state >> s.controls_accepted >> s.win32_exit_code >>
          s.service_specific_exit_code >> s.check_point >> s.wait_hint))
        return std::nullopt;
    return s;
}

// Wall-clock time, since the value is stored and compared by later monitors, perhaps after a
// reboot, where a steady clock's reading would mean nothing.
[[nodiscard]] int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The life of a started service: launch, record its reports, and on an end
// without "stopped" apply the failure actions. Runs in its own session.
void run_monitor(std::string name, std::vector<std::string> args) {
    // The starter waits at the other end of this pipe. It may be gone before the answer is
    // written, so SIGPIPE is ignored and such a write merely fails instead of ending the monitor.
    int ready_fd = kMonitorReadyFd;
    ::setsid();
    ::signal(SIGPIPE, SIG_IGN);
    // Answers the starter once: the first message closes the pipe, and later calls do nothing. The
    // calls below can therefore stay in the loop, although after a restart no one waits for an
    // answer.
    auto report_to_starter = [&](std::string_view message) {
        if (ready_fd < 0) return;
        write_all(ready_fd, message);
        ::close(ready_fd);
        ready_fd = -1;
    };
    if (!valid_name(name)) {
        report_to_starter(fmt::format("err {}\n", ERROR_SERVICE_DOES_NOT_EXIST));
        ::_exit(0);
    }
    // The monitor takes the lock itself, so that the kernel lists the
    // holder as a process that lives as long as the lock; it keeps the
    // descriptor for its whole life, close-on-exec, so the service never
    // holds it.
    auto held = host::take_lock_file(monitor_lock_path(name), std::chrono::steady_clock::now());
    if (!held) {
        const uint32_t code = held.error() == EWOULDBLOCK ? ERROR_SERVICE_ALREADY_RUNNING : ERROR_ACCESS_DENIED;
        report_to_starter(fmt::format("err {}\n", code));
        ::_exit(0);
    }

    // Takes over the failure count and the time of the last failure from an earlier monitor; the
    // status part is replaced once the service is launched.
    StatusRecord record = read_status_record(name);
    record.monitor_pid = static_cast<uint32_t>(::getpid());
    // One round is one run of the service. The registration is read anew in each, so a changed
    // binary path takes effect at the next restart without a new monitor.
    while (true) {
        auto reg = read_registration(name);
        if (!reg || reg->delete_pending) {
            report_to_starter(fmt::format("err {}\n", ERROR_SERVICE_DOES_NOT_EXIST));
            ::_exit(0);
        }
        std::vector<std::string> argv = split_command_line(reg->config.binary_path);
        // The arguments of the start call follow those of the registered command line, and a
        // restart passes them again.
        argv.insert(argv.end(), args.begin(), args.end());
        auto launched = launch(name, argv);
        // A failed launch ends the monitor, on a restart too: it is not counted as a failure of
        // the service and no failure action follows.
        if (!launched) {
            report_to_starter(fmt::format("err {}\n", ERROR_FILE_NOT_FOUND));
            if (auto lock = ScmLock::take()) {
                record.status = ServiceStatus{};
                write_status_record(name, record);
            }
            ::_exit(0);
        }
        {
            // This is written before the channel is first read, so when the starter gets its "ok"
            // and looks at the record, the record already names the new process and not the
            // earlier run.
            auto lock = ScmLock::take();
            record.status = ServiceStatus{};
            record.status.current_state = SERVICE_START_PENDING;
            record.status.process_id = static_cast<uint32_t>(launched->child.pid());
            write_status_record(name, record);
        }

        std::string pending;
        bool connected = false;
        bool channel_open = true;
        std::optional<ServiceStatus> last_report;
        auto connect_deadline = std::chrono::steady_clock::now() + kConnectTimeout;
        bool exited = false;
        while (!exited) {
            pollfd fds[2] = {{launched->channel.get(), POLLIN, 0}, {launched->child.process().pidfd(), POLLIN, 0}};
            // poll skips a negative descriptor. A channel at its end would otherwise report a
            // hang-up on every call, and the loop would spin until the process ends.
            if (!channel_open) fds[0].fd = -1;
            // An interrupted wait goes on with what is left of the deadline.
            int n = host::retry_on_eintr([&] {
                int timeout = -1;
                if (!connected) {
                    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(connect_deadline -
                                                                                      std::chrono::steady_clock::now());
                    // Past the deadline the difference is negative, and poll takes a negative
                    // timeout as "wait for ever". With 20 ms overrun, -20 becomes 0 and poll
                    // returns at once. Once connected, the timeout stays at -1 and only events
                    // wake the loop.
                    timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
                }
                return ::poll(fds, 2, timeout);
            });
            if (n == 0 && !connected) {
                // The process runs but never reached its dispatcher.
                report_to_starter(fmt::format("err {}\n", ERROR_SERVICE_REQUEST_TIMEOUT));
                // Here the flag only means that the starter has had its answer. It switches the
                // deadline off; the service is left running, and reports it sends later are still
                // recorded.
                connected = true;
                continue;
            }
            if (channel_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                std::vector<std::string> lines;
                // The end of the channel does not end the run. The service may close it and work
                // on, so only the pidfd decides that the process is gone.
                channel_open = read_lines(launched->channel.get(), pending, lines);
                for (const auto& line : lines) {
                    if (line == "connect") {
                        if (!connected) report_to_starter(fmt::format("ok {}\n", launched->child.pid()));
                        connected = true;
                    } else if (auto s = parse_status_line(line)) {
                        last_report = s;
                        auto lock = ScmLock::take();
                        record.status = *s;
                        // The reported line carries no pid, and Service::control needs one to send
                        // its signal.
                        record.status.process_id = static_cast<uint32_t>(launched->child.pid());
                        write_status_record(name, record);
                    }
                }
            }
            // A pidfd becomes readable when its process ends, and polling it does not reap the
            // process.
            if (fds[1].revents & POLLIN) exited = true;
        }
        // The process ended before it connected; the starter gets its answer now instead of
        // waiting for its own deadline.
        if (!connected) report_to_starter(fmt::format("err {}\n", ERROR_SERVICE_REQUEST_TIMEOUT));

        // The process has ended but is not reaped yet, so its pid cannot be
        // reused while a stop might still be aimed at it.
        auto lock = ScmLock::take();
        // The last lines may have come in together with the exit and still be unread. Without this
        // drain a final "stopped" could be lost, and a clean end would be counted as a failure and
        // perhaps restarted.
        std::vector<std::string> lines;
        while (channel_open && read_lines(launched->channel.get(), pending, lines)) {}
        for (const auto& line : lines) {
            if (auto s = parse_status_line(line)) last_report = s;
        }
        launched->channel.reset();
        // Ended already (its pidfd said so): the wait only reaps it.
        (void)launched->child.wait();

        // What counts is the last reported state, not how the process ended: a service that
        // reports "stopped" with an error code has still stopped cleanly, while one that exits
        // with status 0 and no such report has failed.
        bool stopped_cleanly = last_report && last_report->current_state == SERVICE_STOPPED;
        // Read again because the failure actions may have changed, or the service been marked for
        // deletion, while it ran.
        auto now_reg = read_registration(name);
        FailureAction action;
        if (!stopped_cleanly) {
            int64_t now = unix_now();
            // A long enough quiet time since the last failure starts the count afresh. With a
            // period of 60 and the last failure 100 seconds ago, the count goes to 0 and then to
            // 1, which picks the first action. A period of 0 means that the count is not reset.
            if (now_reg && now_reg->failure.reset_period_s > 0 &&
                now - record.last_failure_unix > static_cast<int64_t>(now_reg->failure.reset_period_s)) {
                record.failure_count = 0;
            }
            record.failure_count++;
            record.last_failure_unix = now;
            if (now_reg && !now_reg->failure.actions.empty()) {
                // The count is at least 1 here, so the subtraction cannot wrap. The last action
                // repeats once the list is used up: with three actions, failure 2 takes index 1
                // and failure 5 takes min(4, 2) = 2.
                size_t index = std::min<size_t>(record.failure_count - 1, now_reg->failure.actions.size() - 1);
                action = now_reg->failure.actions[index];
            }
        }
        // Exit codes from the last report are kept for later readers, but state, accepted controls
        // and pid are set by hand: a crashed service's last report may still say "running".
        record.status = last_report.value_or(ServiceStatus{});
        record.status.current_state = SERVICE_STOPPED;
        record.status.controls_accepted = 0;
        record.status.process_id = 0;
        write_status_record(name, record);
        // Service::remove leaves the deletion to the monitor when the service still runs, and this
        // is where it is carried out.
        if (now_reg && now_reg->delete_pending) {
            ::unlink(registration_path(name).c_str());
            ::unlink(status_path(name).c_str());
            ::_exit(0);
        }
        // Restart is the one action carried out. With any other type the monitor ends here, and
        // its lock goes with it.
        if (stopped_cleanly || !now_reg || action.type != FailureAction::Type::restart) ::_exit(0);
        { auto released = std::move(lock); }
        // The manager's lock was let go above so that other steps need not wait out the delay. The
        // monitor's own lock stays held, so a start during the delay is answered with "already
        // running".
        std::this_thread::sleep_for(std::chrono::milliseconds(action.delay_ms));
    }
}

namespace {

// --- the dispatcher's side -------------------------------------------------------

struct Dispatcher {
    // Guards the fields below, which the dispatcher's thread and the service's own threads share.
    std::mutex mutex;
    bool running = false;
    std::string name;
    int channel = -1;
    // An eventfd that wakes the dispatcher's poll when a handler has been registered or the
    // service's main has returned.
    int wake = -1;
    ControlHandler handler;
};
Dispatcher g_dispatcher;
// Kept outside the mutex-guarded state because the signal handler uses it, and a handler must not
// take a mutex: the thread it interrupts might be holding it.
int g_signal_pipe[2] = {-1, -1};

// Only passes the signal on as one byte; the stop itself is handled in run_dispatcher on an
// ordinary thread, where locks and allocation are allowed. errno is restored because the
// interrupted code may be about to read it.
extern "C" void on_sigterm(int) {
    int saved = errno;
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

// Pairs a code with the Windows wording for it. Code 2 gives "The system cannot find the file
// specified. (os error 2)"; a code not listed gets "Unknown error." with its number.
Error make_error(uint32_t code) {
    std::string_view text;
    switch (code) {
        case ERROR_FILE_NOT_FOUND: text = "The system cannot find the file specified."; break;
        case ERROR_ACCESS_DENIED: text = "Access is denied."; break;
        case ERROR_INVALID_HANDLE: text = "The handle is invalid."; break;
        case ERROR_INVALID_PARAMETER: text = "The parameter is incorrect."; break;
        case ERROR_CALL_NOT_IMPLEMENTED: text = "This function is not supported on this system."; break;
        case ERROR_INVALID_SERVICE_CONTROL: text = "The requested control is not valid for this service."; break;
        case ERROR_SERVICE_REQUEST_TIMEOUT:
            text = "The service did not respond to the start or control request in a timely fashion.";
            break;
        case ERROR_SERVICE_ALREADY_RUNNING: text = "An instance of the service is already running."; break;
        case ERROR_SERVICE_DOES_NOT_EXIST:
            text = "The specified service does not exist as an installed service.";
            break;
        case ERROR_SERVICE_CANNOT_ACCEPT_CTRL: text = "The service cannot accept control messages at this time."; break;
        case ERROR_SERVICE_NOT_ACTIVE: text = "The service has not been started."; break;
        case ERROR_FAILED_SERVICE_CONTROLLER_CONNECT:
            text = "The service process could not connect to the service controller.";
            break;
        case ERROR_SERVICE_MARKED_FOR_DELETE: text = "The specified service has been marked for deletion."; break;
        case ERROR_SERVICE_EXISTS: text = "The specified service already exists."; break;
        case ERROR_SERVICE_NOT_IN_EXE:
            text = "The executable program that this service is configured to run in does not implement the service.";
            break;
        default: text = "Unknown error."; break;
    }
    return Error{code, fmt::format("{} (os error {})", text, code)};
}

std::filesystem::path folder() { return host_root() / kScmFolder; }

// --- Manager ---------------------------------------------------------------------

std::expected<Manager, Error> Manager::open(uint32_t access) {
    // Connecting alone is open to every user; any further access bit needs root. The folders are
    // made only for root, so another user's open leaves the disk as it was.
    if ((access & ~SC_MANAGER_CONNECT) != 0 && !is_admin()) return std::unexpected(make_error(ERROR_ACCESS_DENIED));
    if (is_admin()) ensure_folders();
    return Manager(access);
}

std::expected<Service, Error> Manager::open_service(std::string_view name, uint32_t access) const {
    if (!valid_name(name)) return std::unexpected(make_error(ERROR_SERVICE_DOES_NOT_EXIST));
    auto reg = read_registration(name);
    if (!reg) return std::unexpected(make_error(ERROR_SERVICE_DOES_NOT_EXIST));
    // Each of these rights changes something and needs root. The query rights are not among them,
    // so any user may open a service to read its configuration or status.
    constexpr uint32_t kAdminRights = SERVICE_CHANGE_CONFIG | SERVICE_START | SERVICE_STOP | DELETE;
    if ((access & kAdminRights) != 0 && !is_admin()) return std::unexpected(make_error(ERROR_ACCESS_DENIED));
    // Carries the registered spelling, not the caller's. The granted bits stay with the object,
    // and each later call checks them with require.
    return Service(reg->name, access);
}

std::expected<Service, Error> Manager::create_service(std::string_view name, const ServiceConfig& config,
                                                      uint32_t access) const {
    if ((access_ & SC_MANAGER_CREATE_SERVICE) == 0) return std::unexpected(make_error(ERROR_ACCESS_DENIED));
    if (!valid_name(name)) return std::unexpected(make_error(ERROR_INVALID_PARAMETER));
    // Held from the look-up to the write, so two creators of the same name cannot both find it
    // free.
    auto lock = ScmLock::take();
    if (!lock) return std::unexpected(lock.error());
    if (auto existing = read_registration(name)) {
        return std::unexpected(
            make_error(existing->delete_pending ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS));
    }
    Registration r;
    r.name = std::string(name);
    r.config = config;
    if (!write_registration(r)) return std::unexpected(make_error(ERROR_ACCESS_DENIED));
    return Service(r.name, access);
}

// --- Service ---------------------------------------------------------------------

namespace {

// All the needed bits must have been granted when the service was opened; asking later does not
// widen them.
[[nodiscard]] std::expected<void, Error> require(uint32_t granted, uint32_t needed) {
    if ((granted & needed) != needed) return std::unexpected(make_error(ERROR_ACCESS_DENIED));
    return {};
}

// Also returns a registration that is marked for deletion. Queries accept that; callers that must
// not touch such a service check delete_pending themselves.
[[nodiscard]] std::expected<Registration, Error> live_registration(const std::string& name) {
    auto reg = read_registration(name);
    if (!reg) return std::unexpected(make_error(ERROR_SERVICE_DOES_NOT_EXIST));
    return *reg;
}

// The common path of all configuration changes: loads the record, lets change edit it in memory
// and writes it back whole. The lock covers all three steps, so of two writers that set different
// fields neither undoes the other's work.
template <typename Change>
[[nodiscard]] std::expected<void, Error> modify(const std::string& name, Change change) {
    auto lock = ScmLock::take();
    if (!lock) return std::unexpected(lock.error());
    auto reg = live_registration(name);
    if (!reg) return std::unexpected(reg.error());
    if (reg->delete_pending) return std::unexpected(make_error(ERROR_SERVICE_MARKED_FOR_DELETE));
    change(*reg);
    if (!write_registration(*reg)) return std::unexpected(make_error(ERROR_ACCESS_DENIED));
    return {};
}

}  // namespace

std::expected<ServiceConfig, Error> Service::query_config() const {
    if (auto ok = require(access_, SERVICE_QUERY_CONFIG); !ok) return std::unexpected(ok.error());
    auto reg = live_registration(name_);
    if (!reg) return std::unexpected(reg.error());
    return reg->config;
}

std::expected<void, Error> Service::change_config(const ServiceConfig& config) {
    if (auto ok = require(access_, SERVICE_CHANGE_CONFIG); !ok) return ok;
    // Only the record changes. A running service keeps its process; the new command line is used
    // at the next launch.
    return modify(name_, [&](Registration& r) { r.config = config; });
}

std::expected<std::optional<std::string>, Error> Service::description() const {
    if (auto ok = require(access_, SERVICE_QUERY_CONFIG); !ok) return std::unexpected(ok.error());
    auto reg = live_registration(name_);
    if (!reg) return std::unexpected(reg.error());
    return reg->description;
}

std::expected<void, Error> Service::set_description(std::optional<std::string> description) {
    if (auto ok = require(access_, SERVICE_CHANGE_CONFIG); !ok) return ok;
    return modify(name_, [&](Registration& r) { r.description = std::move(description); });
}

std::expected<FailureActions, Error> Service::failure_actions() const {
    if (auto ok = require(access_, SERVICE_QUERY_CONFIG); !ok) return std::unexpected(ok.error());
    auto reg = live_registration(name_);
    if (!reg) return std::unexpected(reg.error());
    return reg->failure;
}

std::expected<void, Error> Service::set_failure_actions(const FailureActions& actions) {
    if (auto ok = require(access_, SERVICE_CHANGE_CONFIG); !ok) return ok;
    return modify(name_, [&](Registration& r) { r.failure = actions; });
}

std::expected<ServiceStatus, Error> Service::query_status() const {
    if (auto ok = require(access_, SERVICE_QUERY_STATUS); !ok) return std::unexpected(ok.error());
    // Needed because a missing registration would otherwise look the same as a stopped service.
    if (!read_registration(name_)) return std::unexpected(make_error(ERROR_SERVICE_DOES_NOT_EXIST));
    return current_status(name_);
}

std::expected<ServiceStatus, Error> Service::control(uint32_t control_code) {
    // Answered from the last recorded report; the service itself is not asked.
    if (control_code == SERVICE_CONTROL_INTERROGATE) {
        if (auto ok = require(access_, SERVICE_INTERROGATE); !ok) return std::unexpected(ok.error());
        ServiceStatus status = current_status(name_);
        if (status.current_state == SERVICE_STOPPED) return std::unexpected(make_error(ERROR_SERVICE_NOT_ACTIVE));
        return status;
    }
    if (control_code != SERVICE_CONTROL_STOP) return std::unexpected(make_error(ERROR_INVALID_SERVICE_CONTROL));
    if (auto ok = require(access_, SERVICE_STOP); !ok) return std::unexpected(ok.error());
    auto lock = ScmLock::take();
    if (!lock) return std::unexpected(lock.error());
    ServiceStatus status = current_status(name_);
    if (status.current_state == SERVICE_STOPPED) return std::unexpected(make_error(ERROR_SERVICE_NOT_ACTIVE));
    // A service that has not yet reported that it accepts a stop is refused instead of being sent
    // a signal it may not be ready for.
    if ((status.controls_accepted & SERVICE_ACCEPT_STOP) == 0 || status.process_id == 0) {
        return std::unexpected(make_error(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
    }
    // Under the manager's lock the monitor cannot reap the process, so the
    // pid still names it.
    if (::kill(static_cast<pid_t>(status.process_id), SIGTERM) != 0) {
        return std::unexpected(make_error(ERROR_SERVICE_NOT_ACTIVE));
    }
    // This is the status from before the signal. The stop goes on in the service, so a caller that
    // needs the end of it must ask query_status again.
    return status;
}

// Holds no manager lock while it waits. The monitor takes that lock to write its records, so
// holding it here would keep the very answer from coming. Two starts at once are sorted out by the
// monitor's lock: one monitor gets it, the other answers "already running".
std::expected<ServiceStatus, Error> Service::start(const std::vector<std::string>& args) {
    if (auto ok = require(access_, SERVICE_START); !ok) return std::unexpected(ok.error());
    auto reg = live_registration(name_);
    if (!reg) return std::unexpected(reg.error());
    if (reg->delete_pending) return std::unexpected(make_error(ERROR_SERVICE_MARKED_FOR_DELETE));
    ensure_folders();
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return std::unexpected(make_error(ERROR_ACCESS_DENIED));
    process::UniqueFd answers(ready[0]), theirs(ready[1]);
    // A fresh process, never a copy of this one: the starter may run other
    // threads, whose locks a copy would find held for good.
    process::SpawnOptions options;
    options.program = monitor_program();
    options.args = {name_};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.stdout_stream = process::Stdio::null();
    options.stderr_stream = process::Stdio::null();
    options.passed_fds = {theirs.get()};
    auto monitor = process::spawn(options);
    // Once our copy is closed, the monitor holds the writing end, and if it dies without an answer
    // the read below returns 0 instead of waiting for the deadline.
    theirs.reset();
    if (!monitor) {
        return std::unexpected(
            make_error(monitor.error().code == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED));
    }
    std::string answer;
    // The monitor gives up on the service after 30 seconds and this wait after 35, so the
    // monitor's own timeout answer has 5 seconds to arrive.
    auto deadline = std::chrono::steady_clock::now() + kConnectTimeout + 5s;
    // The answer may come in pieces, so reading goes on until the line is whole, the time is up or
    // the pipe ends.
    while (answer.find('\n') == std::string::npos) {
        const auto millis_left = [&] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        };
        if (millis_left() <= 0) break;
        pollfd p{answers.get(), POLLIN, 0};
        int n =
            host::retry_on_eintr([&] { return ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, millis_left()))); });
        if (n <= 0) break;
        char buffer[64];
        ssize_t got = host::retry_on_eintr([&] { return ::read(answers.get(), buffer, sizeof buffer); });
        if (got <= 0) break;
        answer.append(buffer, static_cast<size_t>(got));
    }
    answers.reset();
    if (answer.starts_with("ok ")) {
        ServiceStatus status = current_status(name_);
        // The record is the first source, the answer the second: for "ok 1234\n" the number starts
        // at offset 3, and atoi stops at the line end, giving 1234. This covers a service that has
        // already ended, whose status no longer has a pid.
        if (status.process_id == 0) status.process_id = static_cast<uint32_t>(std::atoi(answer.c_str() + 3));
        return status;
    }
    if (answer.starts_with("err ")) {
        // "err 2\n" has its number at offset 4 and becomes code 2, file not found.
        const auto code = static_cast<uint32_t>(std::atoi(answer.c_str() + 4));
        // A monitor that found the service started, or could not take its
        // lock, ends at once: it is reaped here.
        if (code == ERROR_SERVICE_ALREADY_RUNNING || code == ERROR_ACCESS_DENIED) {
            if (monitor->process().wait_exit_for(kMonitorEndLimit).value_or(false)) (void)monitor->try_wait();
        }
        return std::unexpected(make_error(code));
    }
    // No usable answer: the time ran out, or the monitor ended without writing one.
    return std::unexpected(make_error(ERROR_SERVICE_REQUEST_TIMEOUT));
}

std::expected<void, Error> Service::remove() {
    if (auto ok = require(access_, DELETE); !ok) return ok;
    auto lock = ScmLock::take();
    if (!lock) return std::unexpected(lock.error());
    auto reg = live_registration(name_);
    if (!reg) return std::unexpected(reg.error());
    if (reg->delete_pending) return std::unexpected(make_error(ERROR_SERVICE_MARKED_FOR_DELETE));
    if (monitor_alive(name_)) {
        // Still running: the monitor deletes the record once it has stopped.
        reg->delete_pending = true;
        if (!write_registration(*reg)) return std::unexpected(make_error(ERROR_ACCESS_DENIED));
        return {};
    }
    // The registration goes first, since it decides whether the service exists. The status record
    // may never have been written, so failing to delete it is no error.
    if (::unlink(registration_path(name_).c_str()) != 0) return std::unexpected(make_error(ERROR_ACCESS_DENIED));
    ::unlink(status_path(name_).c_str());
    return {};
}

// --- Dispatcher ------------------------------------------------------------------

std::expected<void, Error> run_dispatcher(std::string_view name, ServiceMain main) {
    // launch sets both variables. A program started in any other way, or as a different service,
    // is turned away here before anything is changed, so the caller can go on as an ordinary
    // program.
    const char* fd_text = std::getenv(kControlFdVariable);
    const char* service = std::getenv(kServiceNameVariable);
    if (fd_text == nullptr || service == nullptr || lower(service) != lower(name)) {
        return std::unexpected(make_error(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
    }
    int channel = std::atoi(fd_text);
    int type = 0;
    socklen_t len = sizeof type;
    // The number comes from the environment, so it is checked to be an open stream socket before
    // it is used as the channel.
    if (channel < 0 || ::getsockopt(channel, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) {
        return std::unexpected(make_error(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
    }
    ::fcntl(channel, F_SETFD, FD_CLOEXEC);
    ::unsetenv(kControlFdVariable);
    ::unsetenv(kServiceNameVariable);
    // Ends the monitor's connect deadline and lets the starter have its "ok". By now the variables
    // are cleared and the channel is close-on-exec, so programs that the service runs do not take
    // it for theirs.
    write_all(channel, "connect\n");

    // Non-blocking at both ends: the signal handler must not hang on a full pipe, and the loop
    // below reads until the pipe is empty.
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return std::unexpected(make_error(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
    }
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    {
        std::lock_guard guard(g_dispatcher.mutex);
        g_dispatcher.running = true;
        g_dispatcher.name = std::string(name);
        g_dispatcher.channel = channel;
        g_dispatcher.wake = wake;
        g_dispatcher.handler = nullptr;
    }
    struct sigaction action {};
    action.sa_handler = on_sigterm;
    sigemptyset(&action.sa_mask);
    // System calls that the signal interrupts are resumed where the system allows it, so service
    // code sees fewer EINTR failures.
    action.sa_flags = SA_RESTART;
    struct sigaction previous {};
    ::sigaction(SIGTERM, &action, &previous);

    std::atomic<bool> done = false;
    // The service's main gets its own thread, because this one has to stay free to deliver
    // controls. done is set before the eventfd is written, so the loop finds it true when that
    // write wakes it.
    std::thread service_thread([&, args = std::vector<std::string>{std::string(name)}]() mutable {
        main(std::move(args));
        done = true;
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    });

    // One for each byte from the signal handler. The count outlives a round of the loop, so a stop
    // that comes early is not lost.
    unsigned pending_stops = 0;
    while (true) {
        pollfd fds[2] = {{g_signal_pipe[0], POLLIN, 0}, {wake, POLLIN, 0}};
        int n = host::retry_on_eintr([&] { return ::poll(fds, 2, -1); });
        if (n < 0) break;
        if (fds[0].revents & POLLIN) {
            char bytes[16];
            ssize_t got;
            while ((got = ::read(g_signal_pipe[0], bytes, sizeof bytes)) > 0)
                pending_stops += static_cast<unsigned>(got);
        }
        if (fds[1].revents & POLLIN) {
            uint64_t value;
            // Reading sets the eventfd back to zero; otherwise poll would return at once in every
            // round.
            [[maybe_unused]] ssize_t got = ::read(wake, &value, sizeof value);
        }
        // Copied under the mutex and called outside it. The handler may well call
        // set_service_status, which takes the same mutex, and that would deadlock if it were still
        // held here.
        ControlHandler handler;
        {
            std::lock_guard guard(g_dispatcher.mutex);
            handler = g_dispatcher.handler;
        }
        // A stop that came before the handler was registered waits for it.
        while (handler && pending_stops > 0) {
            --pending_stops;
            handler(SERVICE_CONTROL_STOP, 0, nullptr);
        }
        if (done) break;
    }
    // The thread uses wake, done and main by reference, so it must be over before the descriptors
    // are closed and this function returns.
    service_thread.join();
    ::sigaction(SIGTERM, &previous, nullptr);
    {
        std::lock_guard guard(g_dispatcher.mutex);
        g_dispatcher.running = false;
        g_dispatcher.handler = nullptr;
        g_dispatcher.channel = -1;
        g_dispatcher.wake = -1;
    }
    ::close(wake);
    ::close(g_signal_pipe[0]);
    ::close(g_signal_pipe[1]);
    g_signal_pipe[0] = g_signal_pipe[1] = -1;
    ::close(channel);
    return {};
}

// Works only while run_dispatcher is active, and only for the name it was given, in any letter
// case. A second call replaces the handler.
std::expected<StatusHandle, Error> register_control_handler(std::string_view name, ControlHandler handler) {
    std::lock_guard guard(g_dispatcher.mutex);
    if (!g_dispatcher.running || lower(g_dispatcher.name) != lower(name)) {
        return std::unexpected(make_error(ERROR_SERVICE_NOT_IN_EXE));
    }
    g_dispatcher.handler = std::move(handler);
    // The dispatcher may be asleep in poll with a stop already counted; this wakes it to fetch the
    // handler and deliver that stop.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(g_dispatcher.wake, &one, sizeof one);
    // There is one service in a process, so the handle is a constant, and set_service_status
    // checks for the same value.
    return StatusHandle{1};
}

std::expected<void, Error> set_service_status(StatusHandle handle, const ServiceStatus& status) {
    std::lock_guard guard(g_dispatcher.mutex);
    if (handle.id != 1 || !g_dispatcher.running || g_dispatcher.channel < 0) {
        return std::unexpected(make_error(ERROR_INVALID_HANDLE));
    }
    // parse_status_line in the monitor reads these numbers by position, so a change of order or
    // count has to be made in both places.
    std::string line = fmt::format("status {} {} {} {} {} {} {}\n", status.service_type, status.current_state,
                                   status.controls_accepted, status.win32_exit_code, status.service_specific_exit_code,
                                   status.check_point, status.wait_hint);
    // When the monitor is gone, MSG_NOSIGNAL turns the broken channel into an error for the caller
    // instead of a SIGPIPE that would end the service. A partly sent line counts as a failure too.
    ssize_t n = ::send(g_dispatcher.channel, line.data(), line.size(), MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(line.size())) return std::unexpected(make_error(ERROR_INVALID_HANDLE));
    return {};
}

// --- command lines -------------------------------------------------------------------

std::string quote_argument(std::string_view argument) {
    // Quotes are needed only for an empty argument or one with a blank or a quote in it.
    // Backslashes alone need none: they are literal unless a quote follows, so C:\a\b is returned
    // as it is.
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        return std::string(argument);
    }
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Backslashes before a quote are doubled, and one more escapes the quote itself. An
            // argument with one backslash and then a quote has 1 * 2 + 1 = 3 backslashes before
            // the quote in the output.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}

// The reverse of quote_argument, by the Windows rules for backslashes and quotes. Blanks separate
// arguments outside quotes, and a pair of quotes with nothing between them gives an empty
// argument. A quote left open runs to the end of the line.
std::vector<std::string> split_command_line(std::string_view line) {
    std::vector<std::string> out;
    size_t i = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v'; };
    while (true) {
        while (i < line.size() && blank(line[i])) ++i;
        if (i >= line.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < line.size()) {
            char c = line[i];
            if (c == '\\') {
                size_t n = 0;
                while (i < line.size() && line[i] == '\\') {
                    ++n;
                    ++i;
                }
                if (i < line.size() && line[i] == '"') {
                    // Before a quote, two backslashes stand for one. Three give one backslash and
                    // a literal quote, which is consumed here. Two give one backslash, and the
                    // quote is left for the next round, where it opens or closes a quoted part.
                    arg.append(n / 2, '\\');
                    if (n % 2 == 1) {
                        arg.push_back('"');
                        ++i;
                    }
                } else {
                    arg.append(n, '\\');
                }
                continue;
            }
            if (c == '"') {
                // Inside quotes a doubled quote stands for one literal quote, and the quoted part
                // goes on.
                if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg.push_back('"');
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            if (!quoted && blank(c)) break;
            arg.push_back(c);
            ++i;
        }
        out.push_back(std::move(arg));
    }
    return out;
}

}  // namespace platform::scm
