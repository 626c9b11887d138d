#pragma once
// The life of the corvane-service process: its options, installing and
// removing the Windows service `CorvaneService`, the service and console
// run modes around the one core, and the panic hook.

#include "common_names.hpp"
#include "exec/command_runner.hpp"
#include "host/data_dir.hpp"
#include "host/stop_signal.hpp"
#include "platform/scm.hpp"
#include "tunnel/tunnel_state.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvane_service::host {

inline constexpr std::string_view kServiceName = "CorvaneService";

// The uninstall's steps that touch the system, so their order can be
// checked against a recording fake.
class UninstallSteps {
public:
    virtual ~UninstallSteps() = default;
    // Opens the manager and the service; the error text when either fails.
    [[nodiscard]] virtual std::expected<void, std::string> open_service() = 0;
    // The stop control; its outcome does not matter.
    virtual void send_stop() = 0;
    // A status that cannot be read counts as stopped.
    [[nodiscard]] virtual bool is_stopped() = 0;
    // Deletes `kill_switch.json`; errors are ignored.
    virtual void delete_saved_state() = 0;
    [[nodiscard]] virtual std::expected<bool, std::string> remove_bridge() = 0;
    [[nodiscard]] virtual std::expected<void, std::string> delete_service() = 0;
};

struct UninstallTimings {
    // A connection may last 120 s and its teardown some more: past this the
    // uninstall goes on without the service having stopped.
    std::chrono::milliseconds stop_limit = std::chrono::seconds(150);
    std::chrono::milliseconds poll_interval = std::chrono::milliseconds(250);
    // Tests hand in a clock that the pauses move on.
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(std::chrono::milliseconds)> pause = [](std::chrono::milliseconds interval) {
        std::this_thread::sleep_for(interval);
    };
};

struct PanicInfo {
    std::string location;                           // "file:line:column"
    std::optional<std::string> message;             // what the panic carries, if anything
    [[nodiscard]] std::string description() const;  // "panicked at {location}[:\n{message}]"
};

// The host holds what its steps are given: the runner of outside programs
// (sc, and through the data folder icacls and the clean-up's programs) and
// the data folder. Steps that need neither stay static.
class ServiceHost {
public:
    enum class Mode { service, install, uninstall, console, version, help, unknown };

    explicit ServiceHost(
        std::shared_ptr<const exec::CommandRunner> runner = std::make_shared<const exec::CommandRunner>());

    // The process's entry: a host with the real runner runs `main`.
    [[nodiscard]] static int entry(int argc, char** argv);
    // Reads the command line and does one thing; the process's exit code.
    [[nodiscard]] int main(const std::vector<std::string>& args) const;
    // Only the first argument counts, byte for byte.
    [[nodiscard]] static Mode select_mode(const std::vector<std::string>& args);

    [[nodiscard]] int install(std::FILE* out, std::FILE* err) const;
    [[nodiscard]] static int uninstall(bool keep_state, UninstallSteps& steps, std::FILE* out, std::FILE* err,
                                       UninstallTimings timings = {});
    [[nodiscard]] static std::expected<platform::scm::Service, platform::scm::Error> open_service(
        const platform::scm::Manager& manager, uint32_t access);

    // Moves `service.log` aside (service mode) and deletes the other logs
    // directly in the data folder; nothing is logged, failures are ignored.
    static void prepare_log(const std::filesystem::path& data, bool service_mode);

    void service_main(std::vector<std::string> args) const;
    [[nodiscard]] static uint32_t on_control(uint32_t control, uint32_t event_type, void* event_data,
                                             const StopSignal::Sender& stop);
    // The host must outlive the cores it runs.
    [[nodiscard]] asio::awaitable<void> run_core(StopSignal::Receiver stop) const;
    [[nodiscard]] asio::awaitable<void> run_console() const;
    [[nodiscard]] static asio::awaitable<void> ctrl_c_task(StopSignal::Sender stop);
    [[nodiscard]] static asio::awaitable<void> supervision_task(tunnel::SharedTunnelState state);
    // The same with another period, for tests.
    [[nodiscard]] static asio::awaitable<void> supervision_task(tunnel::SharedTunnelState state,
                                                                std::chrono::steady_clock::duration period);
    [[noreturn]] static void panic_hook(const PanicInfo& info);
    // Drives run_console on a runtime of its own until it returns.
    void console_runtime() const;

private:
    std::shared_ptr<const exec::CommandRunner> runner_;
    DataDir data_dir_;
};

// A fault the service cannot go on from: logged by the panic hook, which
// ends the process with exit code 1.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace corvane_service::host
