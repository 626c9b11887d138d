#include "engines/engine_pid.hpp"

#include "common_names.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/process.hpp"

#include <charconv>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>

namespace corvane_service::engines {

namespace {

constexpr std::string_view kTarget = "corvane_service::vpn_handler";
// A process started later than this after its PID file was written is a
// newer process that reuses the id.
constexpr auto kStartSlack = std::chrono::seconds(2);

[[nodiscard]] std::optional<uint32_t> parse_pid(std::string_view text) {
    text = text::trim(text);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

[[nodiscard]] std::string_view host_file_name(std::string_view executable_name) {
    constexpr std::string_view kExe = ".exe";
    if (executable_name.size() > kExe.size() &&
        text::equal_ignoring_ascii_case(executable_name.substr(executable_name.size() - kExe.size()), kExe)) {
        executable_name.remove_suffix(kExe.size());
    }
    return executable_name;
}

[[nodiscard]] std::optional<std::chrono::system_clock::time_point> last_write(const std::filesystem::path& path) {
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(path, ec);
    if (ec) return std::nullopt;
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(written));
}

[[nodiscard]] bool is_our_engine(std::string_view name, std::optional<std::chrono::system_clock::time_point> limit,
                                 const platform::process::Process& process) {
    auto image = process.image_path();
    if (!image) return false;
    std::string path = image->string();
    // An engine whose file was replaced while it ran (an upgrade) is still
    // that engine.
    constexpr std::string_view kReplaced = " (deleted)";
    if (path.ends_with(kReplaced)) path.resize(path.size() - kReplaced.size());
    size_t slash = path.find_last_of("/\\");
    std::string_view base =
        slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    if (!text::equal_ignoring_ascii_case(base, host_file_name(name))) return false;
    if (!limit) return true;
    auto created = process.creation_time();
    return created && *created <= *limit;
}

}  // namespace

bool EnginePid::check_and_kill(const std::filesystem::path& pid_file, std::string_view executable_name,
                               std::optional<ExitGrace> ask_first,
                               const std::function<void(std::int32_t)>& before_end) {
    std::ifstream in(pid_file, std::ios::binary);
    if (!in) return false;
    std::stringstream content;
    content << in.rdbuf();
    auto pid = parse_pid(content.str());
    if (!pid) return false;

    auto written = last_write(pid_file);
    std::optional<std::chrono::system_clock::time_point> limit;
    if (written) limit = *written + kStartSlack;

    bool terminated = false;
    if (*pid != 0) {
        // The handle pins this very process: a reused id cannot be hit
        // between the checks and the kill.
        if (auto process = platform::process::Process::open(static_cast<std::int32_t>(*pid))) {
            if (is_our_engine(executable_name, limit, *process)) {
                if (before_end) before_end(static_cast<std::int32_t>(*pid));
                terminated =
                    (ask_first && process::ask_to_exit(*process, *ask_first)) || process->terminate().has_value();
            }
        }
    }
    if (!terminated) {
        logging::info(kTarget, "PID {} from Some({}) is not our {} any more, left alone", *pid,
                      text::quoted(pid_file.filename().string()), executable_name);
    }
    return terminated;
}

}  // namespace corvane_service::engines
