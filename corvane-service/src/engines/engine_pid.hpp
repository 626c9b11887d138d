#pragma once
// PID files of the engines, and ending an engine that a previous run of the
// service left behind.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include "common_names.hpp"
#include "engines/engine_child.hpp"

namespace corvane_service::engines {

class EnginePid {
public:
    // Ends the process named in `pid_file` when it is still the engine the
    // file was written for: its image is named `executable_name` (a ".exe"
    // suffix is not part of the host file name) and it was started no later
    // than 2 s after the file was written. With `ask_first` it is asked to
    // exit within that grace before it is ended by force. `before_end` is
    // given the id of the process once it is known to be that engine, just
    // before it is ended (what it holds goes with it). True when it ended a
    // process.
    [[nodiscard]] static bool check_and_kill(const std::filesystem::path& pid_file, std::string_view executable_name,
                                             std::optional<ExitGrace> ask_first = std::nullopt,
                                             const std::function<void(std::int32_t)>& before_end = {});
};

}  // namespace corvane_service::engines
