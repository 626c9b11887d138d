#pragma once
// The running programs the split-tunnel settings offer: one entry per
// executable file name, without the system's own processes, this
// application's programs and the tunnel engines.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_lib::commands {

struct RunningApp {
    std::string name;  // the executable's file name, case kept
    std::string path;  // the full image path

    bool operator==(const RunningApp&) const = default;
};

// Room for this many process ids; later ones are not looked at.
inline constexpr std::size_t kMaxProcessIds = 8'192;
// Image paths of this many UTF-16 units or more (with the terminating NUL,
// more than the query's buffer) are left out.
inline constexpr std::size_t kMaxImagePathUnits = 1'024;

// Whole lower-case names, compared after ASCII lower-casing.
[[nodiscard]] bool is_excluded_process_name(std::string_view name);

// Keeps the first entry per lower-cased name, in the order given, and
// answers them sorted by that name (bytes of UTF-8).
[[nodiscard]] std::vector<RunningApp> collect_running_apps(const std::vector<std::string>& image_paths);

// The image paths of the running processes, in the system's order; empty
// (one warning) when the list cannot be had. Blocks.
[[nodiscard]] std::vector<std::string> running_image_paths();

[[nodiscard]] std::vector<RunningApp> list_running_processes();

[[nodiscard]] std::string to_json(const std::vector<RunningApp>& apps);

}  // namespace corvane_lib::commands
