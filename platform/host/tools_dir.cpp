#include "platform/process.hpp"

#include <array>

namespace platform {
namespace {

constexpr std::string_view kToolsFolder = "tools";
constexpr std::array<std::string_view, 6> kSystemTools = {"route", "sc", "icacls", "reg", "pnputil", "taskkill"};

}  // namespace

[[nodiscard]] std::filesystem::path tools_dir() {
    // Without our own path the relative form still never falls back to a
    // same-named program on PATH.
    auto exe = process::current_executable();
    if (!exe) return std::filesystem::path(kToolsFolder);
    return exe->parent_path() / kToolsFolder;
}

[[nodiscard]] std::optional<std::filesystem::path> system_tool_path(const std::filesystem::path& tools,
                                                                    std::string_view name) {
    for (auto tool : kSystemTools) {
        if (tool == name) return tools / tool;
    }
    return std::nullopt;
}

[[nodiscard]] std::optional<std::filesystem::path> system_tool_path(std::string_view name) {
    return system_tool_path(tools_dir(), name);
}

}  // namespace platform
