#pragma once
// The real desktop app of a test build, run for one test: a user's folders
// of its own (HOME, XDG_RUNTIME_DIR, the host root, ProgramData) and the app started
// there, driven through its test hook. Meant for tests that already run in a
// session bus and an X display of their own; it changes this process's
// environment, which the app inherits.

#include "support/app_test_hook.hpp"

#include "platform/process.hpp"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#ifndef CORVANE_BUILD_DIR
#error "running_app.hpp needs CORVANE_BUILD_DIR"
#endif

namespace test_support {

// The folders of one user of the app; removed with it.
class AppUser {
public:
    AppUser() {
        char name[] = "/tmp/cvgXXXXXX";
        if (::mkdtemp(name) == nullptr) std::abort();
        root_ = name;
        std::filesystem::create_directories(home());
        std::filesystem::create_directories(runtime_dir());
        std::filesystem::permissions(runtime_dir(), std::filesystem::perms::owner_all);
        std::filesystem::create_directories(host_root());
        // The service's data folder, where a quit writes the cancel file.
        std::filesystem::create_directories(program_data() / "Corvane" / "control");
        ::setenv("HOME", home().c_str(), 1);
        ::setenv("ProgramData", program_data().c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtime_dir().c_str(), 1);
        ::setenv("CORVANE_HOST_ROOT", host_root().c_str(), 1);
        for (const char* name : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "CORVANE_LOG"}) ::unsetenv(name);
    }
    ~AppUser() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    AppUser(const AppUser&) = delete;
    AppUser& operator=(const AppUser&) = delete;

    std::filesystem::path root() const { return root_; }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path runtime_dir() const { return root_ / "run"; }
    std::filesystem::path host_root() const { return root_ / "host"; }
    std::filesystem::path program_data() const { return root_ / "pd"; }
    std::filesystem::path logs_dir() const { return home() / ".local/state/Corvane/logs"; }
    std::filesystem::path data_dir() const { return home() / ".local/share/com.corvane.app"; }
    AppTestHook hook() const { return AppTestHook(home() / AppTestHook::kSocketName); }

    static std::string read(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::filesystem::path root_;
};

class RunningApp {
public:
    static constexpr std::chrono::milliseconds kStartLimit = std::chrono::seconds(60);

    static std::filesystem::path program() { return std::filesystem::path(CORVANE_BUILD_DIR) / "bin" / "corvane"; }

    // Standard output and error go to `name`.out and `name`.err in the user's root.
    // With a `launcher`, its first word is started with its other words, the
    // app's path and `args` after them (another user, namespaces of its own).
    RunningApp(const AppUser& user, std::vector<std::string> args, const std::string& name = "app",
               std::vector<std::string> launcher = {})
        : user_(user), err_(user.root() / (name + ".err")) {
        platform::process::SpawnOptions options;
        options.program = program();
        if (!launcher.empty()) {
            options.program = launcher.front();
            launcher.erase(launcher.begin());
            launcher.push_back(program().string());
            args.insert(args.begin(), launcher.begin(), launcher.end());
        }
        options.args = std::move(args);
        options.working_dir = user.home();
        options.stdout_stream = platform::process::Stdio::file(user.root() / (name + ".out"));
        options.stderr_stream = platform::process::Stdio::file(err_);
        auto child = platform::process::spawn(options);
        if (child) child_.emplace(std::move(*child));
    }
    ~RunningApp() {
        if (child_) (void)child_->terminate_and_wait();
    }
    RunningApp(const RunningApp&) = delete;
    RunningApp& operator=(const RunningApp&) = delete;

    bool started() const { return child_.has_value(); }
    bool running() {
        if (!child_) return false;
        auto code = child_->try_wait();
        return code && !*code;
    }
    // The exit code once it has ended within `limit`.
    std::optional<uint32_t> wait_exit(std::chrono::milliseconds limit) {
        if (!child_) return std::nullopt;
        auto ended = child_->process().wait_exit_for(limit);
        if (!ended || !*ended) return std::nullopt;
        auto code = child_->wait();
        if (!code) return std::nullopt;
        return *code;
    }
    // The hook answers (the window and the page exist).
    bool wait_ready(std::chrono::milliseconds limit = kStartLimit) {
        return user_.hook().wait_ready(limit, [this] { return running(); });
    }
    std::string error_output() const { return AppUser::read(err_); }

private:
    const AppUser& user_;
    std::filesystem::path err_;
    std::optional<platform::process::Child> child_;
};

}  // namespace test_support
