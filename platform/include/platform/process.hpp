#pragma once
// Processes: start a program with an argument vector (never through a
// shell), wait for it, end it, and look at a process found by its id.
//
// Every handle holds a pidfd, so waiting, ending and inspecting always reach
// the process the handle was made for, never a later one that got the same
// id. A process ended by a signal reports 128 + the signal, never 0; one
// ended through `terminate` reports 1, as a forced end does on Windows.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::process {

struct Error {
    int code = 0;      // errno
    std::string text;  // the system's text for it
};

// Owns one file descriptor; closes it when dropped.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    [[nodiscard]] int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Where one standard stream of a new process goes.
struct Stdio {
    enum class Kind { null, pipe, inherit, file, opened };
    Kind kind = Kind::null;
    std::filesystem::path path;  // Kind::file
    bool append = false;         // Kind::file, output streams: append instead of truncating
    std::shared_ptr<const UniqueFd> opened;  // Kind::opened

    [[nodiscard]] static Stdio null() { return {}; }
    [[nodiscard]] static Stdio pipe() { return {Kind::pipe, {}, false, {}}; }
    [[nodiscard]] static Stdio inherit() { return {Kind::inherit, {}, false, {}}; }
    // Output files are created with mode 0600; an input file is read. The
    // new process opens it: one that cannot be opened fails the spawn.
    [[nodiscard]] static Stdio file(std::filesystem::path path, bool append = false) {
        return {Kind::file, std::move(path), append, {}};
    }
    // An output file opened here and now (created with mode 0600, emptied
    // or appended to), so a caller learns before the spawn whether it can
    // be had. Opening never waits (a FIFO without a reader is an error).
    [[nodiscard]] static std::expected<Stdio, Error> open_output(const std::filesystem::path& path,
                                                                 bool append = false);
};

struct SpawnOptions {
    // A path, or a bare name looked up on PATH.
    std::filesystem::path program;
    // The arguments after the program name; argv[0] is `program` as given.
    std::vector<std::string> args;
    std::optional<std::filesystem::path> working_dir;
    Stdio stdin_stream = Stdio::null();
    Stdio stdout_stream = Stdio::inherit();
    Stdio stderr_stream = Stdio::inherit();
    // Filters on the program's application id (wfp::app_id_from_file_name)
    // are to apply to the process. On this host that takes a control group
    // of the program's own, which the process starts in and which goes once
    // it has been waited for; where none can be made the process starts
    // without one (see `Child::in_app_id_group`) and such filters match
    // nothing of it.
    bool app_id_group = false;
    // Descriptors of this process that the child gets as 3, 4, ... in this
    // order, open across its exec; this process keeps its own. No other
    // descriptor beyond the standard streams reaches the child.
    std::vector<int> passed_fds;
    // Variables set in the child's environment, over this process's own.
    std::vector<std::pair<std::string, std::string>> environment;
};

class Child;
// Starts the program: a fresh process from its first instruction, so it
// may be called while other threads run. No descriptor of this process
// reaches the child except the three standard streams and `passed_fds`;
// signal dispositions and the mask are reset to the defaults in the child.
[[nodiscard]] std::expected<Child, Error> spawn(const SpawnOptions& options);

// A handle to any running process, found by id or made by `spawn`. It cannot
// read an exit code (only the parent can); `Child` adds that.
class Process {
public:
    // Fails when no process has that id (or it cannot be reached).
    [[nodiscard]] static std::expected<Process, Error> open(std::int32_t pid);

    [[nodiscard]] std::int32_t pid() const { return pid_; }
    [[nodiscard]] int pidfd() const { return pidfd_.get(); }

    // Full path of the running image (/proc/PID/exe); for a script this is
    // its interpreter.
    [[nodiscard]] std::expected<std::filesystem::path, Error> image_path() const;
    // When the process was started, on the wall clock.
    [[nodiscard]] std::expected<std::chrono::system_clock::time_point, Error> creation_time() const;
    // What tells this process from every other that had or will have its
    // id: the boot it runs in and its start on the kernel's clock since that
    // boot ("BOOT_ID:TICKS"). Recorded when an engine starts and compared
    // whole later, it finds that very process again after a crash whatever
    // the wall clock did since, and never one that reused the id.
    [[nodiscard]] std::expected<std::string, Error> start_identity() const;
    // SIGKILL. A process that has already ended counts as ended: success.
    [[nodiscard]] std::expected<void, Error> terminate() const;
    // Asks the process to end by itself (SIGTERM), as a program that tidies
    // up on its way out needs. Success also when it has already ended.
    [[nodiscard]] std::expected<void, Error> request_exit() const;
    [[nodiscard]] bool has_exited() const;
    // Waits at most `limit` for the process to end; true when it has.
    [[nodiscard]] std::expected<bool, Error> wait_exit_for(std::chrono::milliseconds limit) const;

private:
    Process(std::int32_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    [[nodiscard]] std::expected<void, Error> check_alive() const;
    [[nodiscard]] std::expected<unsigned long long, Error> start_ticks() const;
    friend class Child;
    friend std::expected<Child, Error> spawn(const SpawnOptions& options);

    std::int32_t pid_ = -1;
    UniqueFd pidfd_;
};

// A process this program started. Dropping it closes the handles without
// ending the process. Calls may come from several threads.
class Child {
public:
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child();

    [[nodiscard]] std::int32_t pid() const { return process_.pid(); }
    const Process& process() const { return process_; }
    // Whether it started where filters on its application id apply.
    [[nodiscard]] bool in_app_id_group() const;

    // Our ends of the streams that were set to Stdio::pipe(); each can be
    // taken once (an empty UniqueFd afterwards, or when not a pipe).
    [[nodiscard]] UniqueFd take_stdin();
    [[nodiscard]] UniqueFd take_stdout();
    [[nodiscard]] UniqueFd take_stderr();

    // The exit code once the process has ended, nullopt while it runs.
    [[nodiscard]] std::expected<std::optional<uint32_t>, Error> try_wait();
    // Blocks until the process has ended.
    [[nodiscard]] std::expected<uint32_t, Error> wait();
    // SIGKILL; the exit code reads 1 afterwards unless the process had
    // already ended by itself. Ending an ended process is a success.
    [[nodiscard]] std::expected<void, Error> terminate();
    // Ends the process, closes our end of its standard input and waits for
    // it: how a long-lived engine is stopped.
    [[nodiscard]] std::expected<uint32_t, Error> terminate_and_wait();

private:
    struct State;
    Child(Process process, UniqueFd in, UniqueFd out, UniqueFd err,
          std::optional<std::filesystem::path> group = std::nullopt);
    friend std::expected<Child, Error> spawn(const SpawnOptions& options);

    Process process_;
    std::unique_ptr<State> state_;
};

// Reads what the stream holds, at most the buffer's size; 0 at its end. A
// read that a signal interrupts is made again.
[[nodiscard]] std::expected<std::size_t, Error> read_some(const UniqueFd& stream, std::span<char> buffer);

// The running executable (/proc/self/exe).
[[nodiscard]] std::expected<std::filesystem::path, Error> current_executable();

// This process's id (GetCurrentProcessId); never fails.
[[nodiscard]] uint32_t current_process_id();

// Ends this process at once with `exit_code`: no destructors, no handlers,
// no flushing; what the system keeps for a process (its files) is closed.
[[noreturn]] void exit_immediately(int exit_code);

// Removes every variable whose name begins with `name_prefix` from this
// process's environment, and so from that of every program it starts
// later. Not safe while another thread reads the environment: call it
// before any is started.
void drop_environment_variables(std::string_view name_prefix);

}  // namespace platform::process

namespace platform {

// The folder `tools` beside the running executable, where the host
// stand-ins for the Windows system tools live.
[[nodiscard]] std::filesystem::path tools_dir();

// The path of a Windows system tool ("route", "sc", "icacls", "reg",
// "pnputil", "taskkill") in `tools` (by default `tools_dir()`); nullopt for
// any other name.
[[nodiscard]] std::optional<std::filesystem::path> system_tool_path(const std::filesystem::path& tools,
                                                                    std::string_view name);
[[nodiscard]] std::optional<std::filesystem::path> system_tool_path(std::string_view name);

}  // namespace platform
