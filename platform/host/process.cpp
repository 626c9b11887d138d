#include "platform/process.hpp"
#include "platform/clock.hpp"

#include "app_groups.hpp"
#include "posix_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>

extern char** environ;

namespace platform::process {
namespace {

// Debian 12's <sys/pidfd.h> lacks C linkage for C++; the system calls are
// stable and simple, so call them directly.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
[[nodiscard]] int pidfd_send_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u));
}

Error error_from(int code) { return Error{code, std::strerror(code)}; }
Error last_error() { return error_from(errno); }

// Pipe ends are close-on-exec and never land on 0, 1 or 2, so the dup2 file
// actions of a spawn cannot clobber one another even when this process runs
// with a standard stream closed.
[[nodiscard]] std::expected<std::pair<UniqueFd, UniqueFd>, Error> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
    UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
    for (auto& end : ends) {
        if (end.get() > 2) continue;
        int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
        if (moved < 0) return std::unexpected(last_error());
        end.reset(moved);
    }
    return std::pair{std::move(ends[0]), std::move(ends[1])};
}

// An exit status in the Windows sense: the code itself, 128 + n for a
// signal (never 0), and 1 for the kill that `terminate` sent.
[[nodiscard]] uint32_t exit_code_of(const siginfo_t& info, bool terminated_by_us) {
    switch (info.si_code) {
        case CLD_EXITED: return static_cast<uint32_t>(info.si_status);
        case CLD_KILLED:
        case CLD_DUMPED:
            if (terminated_by_us && info.si_status == SIGKILL) return 1;
            return 128u + static_cast<uint32_t>(info.si_status);
        default: return 128u + static_cast<uint32_t>(info.si_status);
    }
}

class FileActions {
public:
    FileActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
    ~FileActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&fa_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &fa_; }

private:
    posix_spawn_file_actions_t fa_{};
    bool ok_ = false;
};

class Attributes {
public:
    Attributes() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
    ~Attributes() {
        if (ok_) ::posix_spawnattr_destroy(&attr_);
    }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    bool ok() const { return ok_; }
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_{};
    bool ok_ = false;
};

// Sets up one standard stream of the child; `ours` receives our end of a pipe.
[[nodiscard]] int add_stream(FileActions& fa, int target, const Stdio& stdio, UniqueFd& ours, UniqueFd& theirs) {
    const bool input = target == STDIN_FILENO;
    switch (stdio.kind) {
        case Stdio::Kind::inherit: return 0;
        case Stdio::Kind::null:
            return ::posix_spawn_file_actions_addopen(fa.get(), target, "/dev/null", input ? O_RDONLY : O_WRONLY, 0);
        case Stdio::Kind::file: {
            int flags = input ? O_RDONLY : (O_WRONLY | O_CREAT | (stdio.append ? O_APPEND : O_TRUNC));
            return ::posix_spawn_file_actions_addopen(fa.get(), target, stdio.path.c_str(), flags, 0600);
        }
        case Stdio::Kind::pipe: {
            auto p = make_pipe();
            if (!p) return p.error().code;
            ours = std::move(input ? p->second : p->first);
            theirs = std::move(input ? p->first : p->second);
            return ::posix_spawn_file_actions_adddup2(fa.get(), theirs.get(), target);
        }
        case Stdio::Kind::opened:
            if (!stdio.opened || !*stdio.opened) return EBADF;
            return ::posix_spawn_file_actions_adddup2(fa.get(), stdio.opened->get(), target);
    }
    return EINVAL;
}

// The descriptors a child is given as 3, 4, ...: each copied above the
// numbers they get, so that giving one its number never overwrites another
// still to be given. The copies are close-on-exec and close when dropped.
[[nodiscard]] std::expected<std::vector<UniqueFd>, Error> stage_passed(const std::vector<int>& passed) {
    std::vector<UniqueFd> staged;
    const int above = 3 + static_cast<int>(passed.size());
    for (const int fd : passed) {
        UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, above));
        if (!copy) return std::unexpected(last_error());
        staged.push_back(std::move(copy));
    }
    return staged;
}

// This process's environment with `set` over it, as "NAME=value" texts.
[[nodiscard]] std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& set) {
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view variable(*entry);
        const std::string_view name = variable.substr(0, variable.find('='));
        if (std::ranges::none_of(set, [&](const auto& v) { return v.first == name; })) out.emplace_back(variable);
    }
    for (const auto& [name, value] : set) out.push_back(name + "=" + value);
    return out;
}

[[nodiscard]] std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::expected<Stdio, Error> Stdio::open_output(const std::filesystem::path& path, bool append) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (append ? O_APPEND : O_TRUNC);
    UniqueFd file(host::retry_on_eintr([&] { return ::open(path.c_str(), flags, 0600); }));
    if (!file) return std::unexpected(last_error());
    // The child's stream blocks as usual; only the opening must not wait.
    const int status = ::fcntl(file.get(), F_GETFL);
    if (status < 0 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return std::unexpected(last_error());
    // Never 0, 1 or 2, so the spawn's dup2 steps cannot clobber one another.
    if (file.get() <= 2) {
        const int moved = ::fcntl(file.get(), F_DUPFD_CLOEXEC, 3);
        if (moved < 0) return std::unexpected(last_error());
        file.reset(moved);
    }
    Stdio stdio;
    stdio.kind = Kind::opened;
    stdio.opened = std::make_shared<const UniqueFd>(std::move(file));
    return stdio;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

// ---- Process -------------------------------------------------------------

std::expected<Process, Error> Process::open(pid_t pid) {
    if (pid <= 0) return std::unexpected(error_from(EINVAL));
    int fd = pidfd_open(pid);
    if (fd < 0) return std::unexpected(last_error());
    return Process(pid, UniqueFd(fd));
}

// Anything read through /proc/PID must be confirmed afterwards: only while
// the pidfd's process still exists (even as a zombie) does PID name it.
std::expected<void, Error> Process::check_alive() const {
    if (pidfd_send_signal(pidfd_.get(), 0) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<std::filesystem::path, Error> Process::image_path() const {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec);
    if (ec) return std::unexpected(Error{ec.value(), ec.message()});
    if (auto alive = check_alive(); !alive) return std::unexpected(alive.error());
    return path;
}

// Field 22 of /proc/PID/stat: the start in clock ticks after boot.
std::expected<unsigned long long, Error> Process::start_ticks() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    if (!in) return std::unexpected(error_from(errno ? errno : ENOENT));
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses: fields start after the last ')'.
    auto close = stat.rfind(')');
    if (close == std::string::npos) return std::unexpected(error_from(EIO));
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // Field 22 is the 20th after the name.
    for (int i = 0; i < 20; ++i) {
        if (!(fields >> field)) return std::unexpected(error_from(EIO));
    }
    unsigned long long ticks = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
    if (ec != std::errc() || end != field.data() + field.size()) return std::unexpected(error_from(EIO));
    if (auto alive = check_alive(); !alive) return std::unexpected(alive.error());
    return ticks;
}

std::expected<std::chrono::system_clock::time_point, Error> Process::creation_time() const {
    auto ticks = start_ticks();
    if (!ticks) return std::unexpected(ticks.error());
    const long per_second = ::sysconf(_SC_CLK_TCK);
    if (per_second <= 0) return std::unexpected(error_from(EIO));
    const auto t = *ticks;
    auto since_boot_at_start =
        std::chrono::nanoseconds(static_cast<long long>(t / per_second) * 1'000'000'000LL +
                                 static_cast<long long>(t % per_second) * 1'000'000'000LL / per_second);
    // The start time counts from boot on the boot clock (suspend included).
    auto boot =
        clock::wall_now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(clock::since_boot());
    return boot + std::chrono::duration_cast<std::chrono::system_clock::duration>(since_boot_at_start);
}

std::expected<std::string, Error> Process::start_identity() const {
    const std::string boot = clock::boot_id();
    if (boot.empty()) return std::unexpected(error_from(EIO));
    auto ticks = start_ticks();
    if (!ticks) return std::unexpected(ticks.error());
    return boot + ":" + std::to_string(*ticks);
}

std::expected<void, Error> Process::terminate() const {
    if (pidfd_send_signal(pidfd_.get(), SIGKILL) != 0 && errno != ESRCH) return std::unexpected(last_error());
    return {};
}

std::expected<void, Error> Process::request_exit() const {
    if (pidfd_send_signal(pidfd_.get(), SIGTERM) != 0 && errno != ESRCH) return std::unexpected(last_error());
    return {};
}

bool Process::has_exited() const {
    pollfd p{pidfd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

std::expected<bool, Error> Process::wait_exit_for(std::chrono::milliseconds limit) const {
    auto deadline = clock::monotonic_now() + limit;
    for (;;) {
        auto left = std::chrono::milliseconds::zero();
        pollfd p{pidfd_.get(), POLLIN, 0};
        int r = host::retry_on_eintr([&] {
            left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::monotonic_now());
            return ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, INT32_MAX)));
        });
        if (r > 0) return true;
        if (r < 0) return std::unexpected(last_error());
        if (left.count() <= 0) return false;
    }
}

// ---- Child ---------------------------------------------------------------

struct Child::State {
    std::mutex mutex;
    std::optional<uint32_t> exit_code;  // set once reaped
    bool terminated = false;
    UniqueFd in, out, err;
    // The control group it started in, until it has been reaped.
    std::optional<std::filesystem::path> group;
    bool grouped = false;
};

Child::Child(Process process, UniqueFd in, UniqueFd out, UniqueFd err, std::optional<std::filesystem::path> group)
    : process_(std::move(process)), state_(std::make_unique<State>()) {
    state_->in = std::move(in);
    state_->out = std::move(out);
    state_->err = std::move(err);
    state_->grouped = group.has_value();
    state_->group = std::move(group);
}

bool Child::in_app_id_group() const { return state_ && state_->grouped; }

Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;

Child::~Child() {
    // Reap a child that has already ended so it leaves no zombie; a running
    // one is left alone, as dropping a handle does not end a process.
    if (state_) (void)try_wait();
}

UniqueFd Child::take_stdin() { return std::move(state_->in); }
UniqueFd Child::take_stdout() { return std::move(state_->out); }
UniqueFd Child::take_stderr() { return std::move(state_->err); }

std::expected<std::optional<uint32_t>, Error> Child::try_wait() {
    std::lock_guard lock(state_->mutex);
    if (state_->exit_code) return state_->exit_code;
    siginfo_t info{};
    // P_PID is safe here: an unreaped child keeps its id.
    if (host::retry_on_eintr(
            [&] { return ::waitid(P_PID, static_cast<id_t>(process_.pid()), &info, WEXITED | WNOHANG); }) != 0)
        return std::unexpected(last_error());
    if (info.si_pid == 0) return std::optional<uint32_t>{};
    state_->exit_code = exit_code_of(info, state_->terminated);
    if (state_->group) app_groups::remove(*std::exchange(state_->group, std::nullopt));
    return state_->exit_code;
}

std::expected<uint32_t, Error> Child::wait() {
    for (;;) {
        auto done = try_wait();
        if (!done) return std::unexpected(done.error());
        if (*done) return **done;
        pollfd p{process_.pidfd(), POLLIN, 0};
        if (host::retry_on_eintr([&] { return ::poll(&p, 1, -1); }) < 0) return std::unexpected(last_error());
    }
}

std::expected<void, Error> Child::terminate() {
    std::lock_guard lock(state_->mutex);
    if (state_->exit_code) return {};
    // Noted first so that a reap racing with the signal still reads 1.
    bool was = state_->terminated;
    state_->terminated = true;
    auto sent = process_.terminate();
    if (!sent) state_->terminated = was;
    return sent;
}

std::expected<uint32_t, Error> Child::terminate_and_wait() {
    (void)terminate();
    {
        std::lock_guard lock(state_->mutex);
        state_->in.reset();
    }
    return wait();
}

// ---- spawn ---------------------------------------------------------------

namespace {

// clone3's arguments as the kernel reads them (struct clone_args).
struct CloneArgs {
    uint64_t flags = 0;
    uint64_t pidfd = 0;
    uint64_t child_tid = 0;
    uint64_t parent_tid = 0;
    uint64_t exit_signal = 0;
    uint64_t stack = 0;
    uint64_t stack_size = 0;
    uint64_t tls = 0;
    uint64_t set_tid = 0;
    uint64_t set_tid_size = 0;
    uint64_t cgroup = 0;
};
constexpr uint64_t kClonePidfd = 0x1000;
constexpr uint64_t kCloneIntoCgroup = 0x200000000ULL;

// One standard stream as the child sets it up.
struct StreamPlan {
    Stdio::Kind kind = Stdio::Kind::inherit;
    const char* path = nullptr;  // null and file
    int flags = 0;
    int fd = -1;  // pipe: the child's end; opened: the open file
};

// The program as posix_spawnp would find it, or the errno it would give:
// EACCES when some candidate could not be reached for want of rights.
[[nodiscard]] std::expected<std::string, int> search_path(const std::string& name) {
    const char* value = ::getenv("PATH");
    std::istringstream dirs(value && *value ? value : "/bin:/usr/bin");
    int code = ENOENT;
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) != 0) {
            if (errno == EACCES) code = EACCES;
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        code = EACCES;
    }
    return std::unexpected(code);
}

// The new process between clone3 and exec: a copy of this one with only the
// calling thread, so only async-signal-safe calls; a failure goes back as
// its errno on `report`, which exec closes.
[[noreturn]] void exec_child(const StreamPlan (&streams)[3], const char* working_dir, const char* program,
                             char* const* argv, char* const* envp, const int* passed, int passed_count,
                             int report) {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &defaults, nullptr);
    auto fail = [&] {
        const int code = errno;
        (void)!::write(report, &code, sizeof code);
        ::_exit(127);
    };
    for (int target = 0; target < 3; ++target) {
        const StreamPlan& s = streams[target];
        int fd = s.fd;
        if (s.kind == Stdio::Kind::inherit) continue;
        const bool opens = s.kind == Stdio::Kind::null || s.kind == Stdio::Kind::file;
        if (opens && (fd = ::open(s.path, s.flags, 0600)) < 0) fail();
        if (fd != target && ::dup2(fd, target) < 0) fail();
        if (opens && fd != target) ::close(fd);
    }
    if (working_dir && ::chdir(working_dir) != 0) fail();
    for (int i = 0; i < passed_count; ++i)
        if (::dup2(passed[i], 3 + i) < 0) fail();
    // Marked rather than closed, so the report pipe lasts until the exec.
    if (::close_range(static_cast<unsigned>(3 + passed_count), ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program, argv, envp);
    fail();
    ::_exit(127);
}

// A process started in its group, before it becomes a Child.
struct GroupedStart {
    pid_t pid = -1;
    UniqueFd pidfd;
    UniqueFd ours[3];
    std::filesystem::path group;
};

// Another start of the same program removes the shared group once its own
// process is waited for; one made in between can be gone again before it is
// entered, so it is made anew a few times before the start fails.
constexpr int kGroupTries = 8;

// Whether clone3 failed because this kernel cannot start a process right
// inside a group (no clone3, or no CLONE_INTO_CGROUP).
[[nodiscard]] bool kernel_cannot_clone_into_group(int code) {
    return code == ENOSYS || code == E2BIG || code == EINVAL || code == EOPNOTSUPP;
}

// Starts the program right inside its application-id group, so not one
// socket of it is made outside. Nullopt when no group can be had here (no
// hierarchy this process may make groups in, or a kernel that cannot start
// a process inside one): the caller starts it the ordinary way. Once groups
// can be had, a group that cannot be made, opened or entered fails the
// start, whichever try it is.
[[nodiscard]] std::optional<std::expected<GroupedStart, Error>> spawn_grouped(const SpawnOptions& options) {
    const std::string& name = options.program.native();
    std::string program = name;
    if (name.find('/') == std::string::npos) {
        auto found = search_path(name);
        if (!found) return std::unexpected(error_from(found.error()));
        program = *found;
    }
    std::error_code ec;
    const auto canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(program, ec), ec);
    if (ec) return std::unexpected(Error{ec.value(), ec.message()});
    if (!app_groups::folder_for(canonical.string()) || !app_groups::can_make()) return std::nullopt;

    UniqueFd ours[3], theirs[3];
    StreamPlan plan[3];
    const Stdio* streams[3] = {&options.stdin_stream, &options.stdout_stream, &options.stderr_stream};
    for (int fd = 0; fd < 3; ++fd) {
        const Stdio& stdio = *streams[fd];
        const bool input = fd == STDIN_FILENO;
        plan[fd].kind = stdio.kind;
        if (stdio.kind == Stdio::Kind::null) {
            plan[fd].path = "/dev/null";
            plan[fd].flags = input ? O_RDONLY : O_WRONLY;
        } else if (stdio.kind == Stdio::Kind::file) {
            plan[fd].path = stdio.path.c_str();
            plan[fd].flags = input ? O_RDONLY : (O_WRONLY | O_CREAT | (stdio.append ? O_APPEND : O_TRUNC));
        } else if (stdio.kind == Stdio::Kind::opened) {
            if (!stdio.opened || !*stdio.opened) return std::unexpected(error_from(EBADF));
            plan[fd].fd = stdio.opened->get();
        } else if (stdio.kind == Stdio::Kind::pipe) {
            auto p = make_pipe();
            if (!p) return std::unexpected(p.error());
            ours[fd] = std::move(input ? p->second : p->first);
            theirs[fd] = std::move(input ? p->first : p->second);
            plan[fd].fd = theirs[fd].get();
        }
    }
    std::vector<std::string> args{name};
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv = pointers_to(args);
    const std::string working_dir = options.working_dir ? options.working_dir->native() : std::string();
    if (options.working_dir && std::filesystem::path(program).is_relative())
        program = std::filesystem::absolute(program).native();

    auto staged = stage_passed(options.passed_fds);
    if (!staged) return std::unexpected(staged.error());
    std::vector<int> passed;
    for (const auto& fd : *staged) passed.push_back(fd.get());
    std::vector<std::string> environment = environment_with(options.environment);
    std::vector<char*> envp = pointers_to(environment);

    auto report = make_pipe();
    if (!report) return std::unexpected(report.error());
    // Above the passed descriptors' numbers, which the copy gives away.
    if (report->second.get() < 3 + static_cast<int>(passed.size())) {
        UniqueFd moved(::fcntl(report->second.get(), F_DUPFD_CLOEXEC, 3 + static_cast<int>(passed.size())));
        if (!moved) return std::unexpected(last_error());
        report->second = std::move(moved);
    }
    std::filesystem::path folder;
    int pidfd = -1;
    long pid = -1;
    // The failure of the last try; ENOENT (the group gone) alone earns another.
    int try_error = 0;
    bool clone_refused = false;
    for (int attempt = 1; attempt <= kGroupTries; ++attempt) {
        auto made = app_groups::make(canonical.string());
        if (!made) {
            try_error = made.error();
            break;
        }
        folder = std::move(*made);
        UniqueFd group(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!group) {
            try_error = errno;
            if (try_error == ENOENT) continue;
            break;
        }
        CloneArgs clone_args;
        clone_args.flags = kClonePidfd | kCloneIntoCgroup;
        clone_args.pidfd = reinterpret_cast<uint64_t>(&pidfd);
        clone_args.exit_signal = SIGCHLD;
        clone_args.cgroup = static_cast<uint64_t>(group.get());
        // No handler of ours may run in the copy before its signals are reset.
        sigset_t all, before;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &before);
        pid = ::syscall(SYS_clone3, &clone_args, sizeof clone_args);
        if (pid == 0)
            exec_child(plan, options.working_dir ? working_dir.c_str() : nullptr, program.c_str(), argv.data(),
                       envp.data(), passed.data(), static_cast<int>(passed.size()), report->second.get());
        try_error = errno;
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        if (pid >= 0) break;
        clone_refused = kernel_cannot_clone_into_group(try_error);
        // ENOENT: the group was removed after it was opened.
        if (try_error != ENOENT) break;
    }
    report->second.reset();
    for (auto& t : theirs) t.reset();
    if (pid < 0) {
        if (!folder.empty()) app_groups::remove(folder);
        if (clone_refused) return std::nullopt;
        return std::unexpected(error_from(try_error));
    }
    UniqueFd handle(pidfd);
    int child_error = 0;
    const ssize_t n =
        host::retry_on_eintr([&] { return ::read(report->first.get(), &child_error, sizeof child_error); });
    if (n == static_cast<ssize_t>(sizeof child_error)) {
        (void)host::retry_on_eintr([&] { return ::waitpid(static_cast<pid_t>(pid), nullptr, 0); });
        app_groups::remove(folder);
        return std::unexpected(error_from(child_error));
    }
    GroupedStart started{static_cast<pid_t>(pid), std::move(handle), {}, std::move(folder)};
    for (int fd = 0; fd < 3; ++fd) started.ours[fd] = std::move(ours[fd]);
    return started;
}

}  // namespace

std::expected<Child, Error> spawn(const SpawnOptions& options) {
    if (options.app_id_group) {
        if (auto grouped = spawn_grouped(options)) {
            if (!*grouped) return std::unexpected(grouped->error());
            auto& g = **grouped;
            return Child(Process(g.pid, std::move(g.pidfd)), std::move(g.ours[0]), std::move(g.ours[1]),
                         std::move(g.ours[2]), std::move(g.group));
        }
    }
    FileActions fa;
    Attributes attr;
    if (!fa.ok() || !attr.ok()) return std::unexpected(error_from(ENOMEM));

    UniqueFd ours[3], theirs[3];
    const Stdio* streams[3] = {&options.stdin_stream, &options.stdout_stream, &options.stderr_stream};
    for (int fd = 0; fd < 3; ++fd) {
        if (int rc = add_stream(fa, fd, *streams[fd], ours[fd], theirs[fd]); rc != 0)
            return std::unexpected(error_from(rc));
    }
    if (options.working_dir) {
        if (int rc = ::posix_spawn_file_actions_addchdir_np(fa.get(), options.working_dir->c_str()); rc != 0)
            return std::unexpected(error_from(rc));
    }
    auto staged = stage_passed(options.passed_fds);
    if (!staged) return std::unexpected(staged.error());
    for (std::size_t i = 0; i < staged->size(); ++i) {
        if (int rc = ::posix_spawn_file_actions_adddup2(fa.get(), (*staged)[i].get(), 3 + static_cast<int>(i)); rc != 0)
            return std::unexpected(error_from(rc));
    }
    // Whatever else is open here, close-on-exec or not, stays here.
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(fa.get(), 3 + static_cast<int>(staged->size())); rc != 0)
        return std::unexpected(error_from(rc));

    // A blocked or ignored signal in this program (SIGPIPE, a stop signal
    // taken by a waiting thread) must not change how the child behaves.
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    ::posix_spawnattr_setsigmask(attr.get(), &empty);
    ::posix_spawnattr_setsigdefault(attr.get(), &all);
    ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const std::string& name = options.program.native();
    const bool search = name.find('/') == std::string::npos;
    std::string program = name;
    if (!search && options.working_dir && options.program.is_relative()) {
        // The change of folder happens before exec; the path is meant from here.
        std::error_code ec;
        program = std::filesystem::absolute(options.program, ec).native();
        if (ec) return std::unexpected(Error{ec.value(), ec.message()});
    }

    std::vector<std::string> args;
    args.reserve(options.args.size() + 1);
    args.push_back(name);
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv = pointers_to(args);
    std::vector<std::string> environment = environment_with(options.environment);
    std::vector<char*> envp = pointers_to(environment);

    pid_t pid = -1;
    int rc = search ? ::posix_spawnp(&pid, program.c_str(), fa.get(), attr.get(), argv.data(), envp.data())
                    : ::posix_spawn(&pid, program.c_str(), fa.get(), attr.get(), argv.data(), envp.data());
    if (rc != 0) return std::unexpected(error_from(rc));
    for (auto& t : theirs) t.reset();

    int pidfd = pidfd_open(pid);
    if (pidfd < 0) {
        Error e = last_error();
        ::kill(pid, SIGKILL);
        (void)host::retry_on_eintr([&] { return ::waitpid(pid, nullptr, 0); });
        return std::unexpected(e);
    }
    return Child(Process(pid, UniqueFd(pidfd)), std::move(ours[0]), std::move(ours[1]), std::move(ours[2]));
}

std::expected<std::size_t, Error> read_some(const UniqueFd& stream, std::span<char> buffer) {
    const ssize_t n = host::retry_on_eintr([&] { return ::read(stream.get(), buffer.data(), buffer.size()); });
    if (n < 0) return std::unexpected(last_error());
    return static_cast<std::size_t>(n);
}

void exit_immediately(int exit_code) { ::_exit(exit_code); }

void drop_environment_variables(std::string_view name_prefix) {
    // Names first: unsetenv moves the entries of the list being walked.
    std::vector<std::string> names;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view variable(*entry);
        const std::string_view name = variable.substr(0, variable.find('='));
        if (name.starts_with(name_prefix)) names.emplace_back(name);
    }
    for (const auto& name : names) ::unsetenv(name.c_str());
}

std::expected<std::filesystem::path, Error> current_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(Error{ec.value(), ec.message()});
    return path;
}

uint32_t current_process_id() { return static_cast<uint32_t>(::getpid()); }

}  // namespace platform::process
