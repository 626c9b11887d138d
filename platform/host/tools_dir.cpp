#include "platform/process.hpp"

#include <array>
#include <mutex>

namespace platform {
namespace {

constexpr std::string_view kToolsFolder = "tools";
constexpr std::array<std::string_view, 6> kSystemTools = {"route", "sc", "icacls", "reg", "pnputil", "taskkill"};

std::mutex override_mutex;
std::optional<std::filesystem::path> override_dir;

}  // namespace

std::filesystem::path tools_dir() {
    {
        std::lock_guard lock(override_mutex);
        if (override_dir) return *override_dir;
    }
    // Without our own path the relative form still never falls back to a
    // same-named program on PATH.
    auto exe = process::current_executable();
    if (!exe) return std::filesystem::path(kToolsFolder);
    return exe->parent_path() / kToolsFolder;
}

std::optional<std::filesystem::path> system_tool_path(std::string_view name) {
    for (auto tool : kSystemTools) {
        if (tool == name) return tools_dir() / tool;
    }
    return std::nullopt;
}

void set_tools_dir_for_tests(std::optional<std::filesystem::path> dir) {
    std::lock_guard lock(override_mutex);
    override_dir = std::move(dir);
}

}  // namespace platform
