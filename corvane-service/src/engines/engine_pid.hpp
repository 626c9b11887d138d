#pragma once
// PID files of the engines, and ending an engine that a previous run of the
// service left behind.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include "common_names.hpp"
#include "engines/engine_child.hpp"

namespace corvane_service::engines {

// A PID file holds the engine's process id in decimal on its first line
// and, on its second, the engine's start identity
// (`platform::process::Process::start_identity`), with no line end. The id
// alone could name whatever process has it later; the identity names that
// one start in that one boot, whatever the wall clock did since.
class EnginePid {
public:
    // The text of the PID file of an engine just started; only the id when
    // its identity cannot be read (it has ended already), and such a file
    // names no process `check_and_kill` ends.
    [[nodiscard]] static std::string record(const platform::process::Process& engine);

    // Ends the process named in `pid_file` when it is still the engine the
    // file was written for: its image is named `executable_name` (a ".exe"
    // suffix is not part of the host file name) and its start identity is
    // the one in the file. A file without an identity (an earlier build's)
    // names no process known to be ours. With `ask_first` it is asked to
    // exit within that grace before it is ended by force. `before_end` is
    // given the id of the process once it is known to be that engine, just
    // before it is ended (what it holds goes with it). True when it ended a
    // process.
    [[nodiscard]] static bool check_and_kill(const std::filesystem::path& pid_file, std::string_view executable_name,
                                             std::optional<ExitGrace> ask_first = std::nullopt,
                                             const std::function<void(std::int32_t)>& before_end = {});
};

}  // namespace corvane_service::engines
