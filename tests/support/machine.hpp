#pragma once
// Test support for the suites that run the service: a temporary machine
// (data folder root and host root) and running programs with a time limit.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/files.hpp"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline fs::path build_dir() { return CORVANE_BUILD_DIR; }
inline fs::path service_binary() { return build_dir() / "bin" / "corvane-service"; }
inline fs::path tools_dir() { return build_dir() / "bin" / "tools"; }
inline fs::path ipc_send_binary() { return build_dir() / "bin" / "test-tools" / "ipc_send"; }

// A temporary ProgramData and CORVANE_HOST_ROOT, set in this process's
// environment (children inherit it) and removed with everything in them.
class TempMachine {
public:
    TempMachine() {
        char pattern[] = "/tmp/corvane-svc-XXXXXX";
        root_ = ::mkdtemp(pattern);
        fs::create_directories(program_data());
        fs::create_directories(host_root());
        ::setenv("ProgramData", program_data().c_str(), 1);
        ::setenv("CORVANE_HOST_ROOT", host_root().c_str(), 1);
    }
    ~TempMachine() {
        ::unsetenv("ProgramData");
        ::unsetenv("CORVANE_HOST_ROOT");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    TempMachine(const TempMachine&) = delete;
    TempMachine& operator=(const TempMachine&) = delete;

    const fs::path& root() const { return root_; }
    fs::path program_data() const { return root_ / "pd"; }
    fs::path data() const { return program_data() / "Corvane"; }
    fs::path host_root() const { return root_ / "host"; }
    fs::path pipe_socket() const { return host_root() / "pipe" / "corvane"; }
    // Whether the service whose log is `service_log` takes connections: it
    // logs its pipe's start just before it makes the socket.
    bool pipe_serving(const std::string& service_log) const {
        return service_log.find("Pipe server starting on") != std::string::npos && fs::exists(pipe_socket());
    }

private:
    fs::path root_;
};

struct RunResult {
    int exit_code = -1;  // 128 + signal when killed
    std::string out;
    std::string err;
    bool timed_out = false;
};

// Runs `program args...` with the current environment, collects both
// streams, and kills it after `limit`.
inline RunResult run(const fs::path& program, const std::vector<std::string>& args,
                     std::chrono::milliseconds limit = 30s) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
    std::vector<std::string> argv_store{program.string()};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        int null_fd = ::open("/dev/null", O_RDONLY);
        ::dup2(null_fd, 0);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    RunResult result;
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                (i == 0 ? out_open : err_open) = false;
            } else {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
            }
        }
    }
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// A shell command line's exit code and its output, both streams together.
struct Shell {
    int exit_code;
    std::string out;
};

inline Shell sh(const std::string& command, std::chrono::milliseconds limit = 60s) {
    auto r = run("/bin/sh", {"-c", command}, limit);
    return {r.exit_code, r.out + r.err};
}

// A program running beside the test, its output in files; killed and
// reaped when dropped if it still runs.
class Background {
public:
    Background(const fs::path& program, const std::vector<std::string>& args, const fs::path& out,
               const fs::path& err) {
        std::vector<std::string> argv_store{program.string()};
        argv_store.insert(argv_store.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_store) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int n = ::open("/dev/null", O_RDONLY);
            ::dup2(n, 0);
            ::dup2(o, 1);
            ::dup2(e, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~Background() {
        if (pid_ > 0 && !exit_code_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig) const { ::kill(pid_, sig); }
    // The exit code once it has ended within `limit`; none otherwise.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        if (exit_code_) return exit_code_;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return exit_code_;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
    }

private:
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

// Polls `condition` every 20 ms until it holds or `limit` passes.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

// The process id in an engine's PID file: its first line (the second
// records the engine's start).
inline std::string pid_in(const fs::path& pid_file) {
    const std::string content = read_file(pid_file);
    return content.substr(0, content.find('\n'));
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The message part of a log line: what follows "] ".
inline std::vector<std::string> log_messages(const std::string& text) {
    std::vector<std::string> out;
    for (auto& line : lines_of(text)) {
        auto at = line.find("] ");
        out.push_back(at == std::string::npos ? line : line.substr(at + 2));
    }
    return out;
}

// The same without the error lines of engine steps that are not built yet,
// which every teardown logs.
inline std::vector<std::string> log_messages_of_built_steps(const std::string& text) {
    auto out = log_messages(text);
    std::erase_if(out, [](const std::string& m) { return m.find(" is not implemented: ") != std::string::npos; });
    return out;
}

}  // namespace test_support
