#pragma once
// The one way the service runs a short-lived outside program: output
// captured, a hard limit in whole seconds, the program ended at the limit.
// Synchronous on purpose: the caller's thread (the runtime's) does nothing
// else while a command runs.

#include "common_names.hpp"
#include "platform/process.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_service::exec {

struct CommandOutput {
    uint32_t exit_code = 0;
    std::string stdout_bytes;  // raw bytes, never decoded here
    std::string stderr_bytes;
};

struct Command {
    // A bare system-tool name ("route", "sc", "icacls", "reg", "pnputil",
    // "taskkill") resolves to the host tools folder beside the executable;
    // anything else is a path, or a bare name looked up on PATH. Messages
    // name it as given.
    std::string program;
    std::vector<std::string> args;
};

struct CommandError {
    enum class Kind { spawn_failed, wait_failed, timed_out };
    Kind kind;
    int code = 0;      // errno where the system gave one
    std::string text;  // the system's text, or "{} did not finish within {} s"
};

// Callers receive the runner they use, so a test hands in a fake one (a
// subclass) or a real one that finds the system tools elsewhere.
class CommandRunner {
public:
    // `tools_dir` holds the host stand-ins for the Windows system tools.
    explicit CommandRunner(std::filesystem::path tools_dir = platform::tools_dir());
    virtual ~CommandRunner() = default;

    [[nodiscard]] virtual std::expected<CommandOutput, CommandError> run_with_timeout(const Command& command,
                                                                                      uint64_t limit_seconds) const;

private:
    struct OutputChannel;
    // One per output pipe, on its own thread; closes the pipe when done.
    static void read_output(platform::process::UniqueFd pipe, std::shared_ptr<OutputChannel> channel);

    std::filesystem::path tools_dir_;
};

}  // namespace corvane_service::exec
