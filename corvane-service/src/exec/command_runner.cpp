#include "exec/command_runner.hpp"

#include "common_names.hpp"

#include "common/log.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace corvane_service::exec {

namespace {

constexpr std::string_view kTarget = "corvane_service::cmd";
constexpr auto kFirstPause = std::chrono::milliseconds(2);
constexpr auto kLongestPause = std::chrono::milliseconds(50);
// How long a finished program's output may still take to arrive; past it a
// descendant is holding the pipe and the stream counts as empty.
constexpr auto kOutputWait = std::chrono::seconds(2);
constexpr size_t kReadChunk = 64 * 1024;

[[nodiscard]] CommandError error_of(CommandError::Kind kind, const platform::process::Error& e) {
    return CommandError{kind, e.code, e.text};
}

}  // namespace

// Carries one message from a reader to the runner. The runner may leave
// first: the message is then dropped with the last reference.
struct CommandRunner::OutputChannel {
    void send(std::string value) {
        {
            std::lock_guard lock(mutex);
            message = std::move(value);
        }
        ready.notify_all();
    }
    // The reader ends without a message.
    void abandon() {
        {
            std::lock_guard lock(mutex);
            abandoned = true;
        }
        ready.notify_all();
    }
    // The message, or nullopt when none came by the deadline or none will.
    std::optional<std::string> receive_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex);
        ready.wait_until(lock, deadline, [&] { return message.has_value() || abandoned; });
        return std::move(message);
    }

    std::mutex mutex;
    std::condition_variable ready;
    std::optional<std::string> message;
    bool abandoned = false;
};

// Reads until end of file (or a read error: what came so far counts), closes
// the pipe and sends the bytes once.
void CommandRunner::read_output(platform::process::UniqueFd pipe, std::shared_ptr<OutputChannel> channel) {
    try {
        std::string buffer;
        std::string chunk(kReadChunk, '\0');
        for (;;) {
            auto n = platform::process::read_some(pipe, chunk);
            if (!n || *n == 0) break;
            buffer.append(chunk.data(), *n);
        }
        pipe.reset();
        channel->send(std::move(buffer));
    } catch (const std::bad_alloc&) {
        // Output past what memory holds: the stream counts as empty.
        channel->abandon();
    }
}

CommandRunner::CommandRunner(std::filesystem::path tools_dir) : tools_dir_(std::move(tools_dir)) {}

std::expected<CommandOutput, CommandError> CommandRunner::run_with_timeout(const Command& command,
                                                                           uint64_t limit_seconds) const {
    namespace process = platform::process;
    process::SpawnOptions options;
    // The Windows tool names map to the host stand-ins; texts keep the name.
    options.program = platform::system_tool_path(tools_dir_, command.program).value_or(command.program);
    options.args = command.args;
    options.stdin_stream = process::Stdio::null();
    options.stdout_stream = process::Stdio::pipe();
    options.stderr_stream = process::Stdio::pipe();

    auto spawned = process::spawn(options);
    if (!spawned) return std::unexpected(error_of(CommandError::Kind::spawn_failed, spawned.error()));
    process::Child& child = *spawned;

    auto out_channel = std::make_shared<OutputChannel>();
    auto err_channel = std::make_shared<OutputChannel>();
    {
        process::UniqueFd pipes[2] = {child.take_stdout(), child.take_stderr()};
        std::shared_ptr<OutputChannel> channels[2] = {out_channel, err_channel};
        for (int i = 0; i < 2; ++i) {
            try {
                std::thread(read_output, std::move(pipes[i]), channels[i]).detach();
            } catch (const std::system_error& e) {
                // Both readers must run before the wait, or a chatty program
                // stalls on a full pipe: give up on this one.
                (void)child.terminate_and_wait();
                return std::unexpected(CommandError{CommandError::Kind::spawn_failed, e.code().value(),
                                                    "could not start an output reader: " + std::string(e.what())});
            }
        }
    }

    const auto start = platform::clock::monotonic_now();
    auto pause = kFirstPause;
    for (;;) {
        auto done = child.try_wait();
        if (!done) return std::unexpected(error_of(CommandError::Kind::wait_failed, done.error()));
        if (*done) {
            CommandOutput output;
            output.exit_code = **done;
            auto deadline = platform::clock::monotonic_now() + kOutputWait;
            output.stdout_bytes = out_channel->receive_until(deadline).value_or(std::string());
            deadline = platform::clock::monotonic_now() + kOutputWait;
            output.stderr_bytes = err_channel->receive_until(deadline).value_or(std::string());
            return output;
        }
        auto elapsed = platform::clock::monotonic_now() - start;
        auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
        if (whole_seconds < 0 || static_cast<uint64_t>(whole_seconds) < limit_seconds) {
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, kLongestPause);
            continue;
        }
        break;
    }

    // Only the program itself is ended; what it started is left running, and
    // its output is dropped with the channels.
    (void)child.terminate_and_wait();
    std::string text = fmt::format("{} did not finish within {} s", command.program, limit_seconds);
    logging::warn(kTarget, "{}, killed", text);
    return std::unexpected(CommandError{CommandError::Kind::timed_out, 0, std::move(text)});
}

}  // namespace corvane_service::exec
