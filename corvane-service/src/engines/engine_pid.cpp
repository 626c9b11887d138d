#include "engines/engine_pid.hpp"

#include "common_names.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/process.hpp"

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace corvane_service::engines {

namespace {

constexpr std::string_view kTarget = "corvane_service::vpn_handler";

struct PidRecord {
    uint32_t pid = 0;
    std::string identity;  // empty: none recorded
};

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

// The id on the first line, the identity on the second; none when the id
// does not parse.
[[nodiscard]] std::optional<PidRecord> parse_record(std::string_view text) {
    const size_t feed = text.find('\n');
    auto pid = parse_pid(text.substr(0, feed));
    if (!pid) return std::nullopt;
    PidRecord record{*pid, {}};
    if (feed != std::string_view::npos) record.identity = std::string(text::trim(text.substr(feed + 1)));
    return record;
}

[[nodiscard]] bool is_our_engine(std::string_view name, std::string_view identity,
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
    // Another start of that image, in this boot or an earlier one, is not
    // the engine the file was written for.
    if (identity.empty()) return false;
    auto started = process.start_identity();
    return started && *started == identity;
}

}  // namespace

std::string EnginePid::record(const platform::process::Process& engine) {
    auto identity = engine.start_identity();
    if (!identity) return std::to_string(engine.pid());
    return std::to_string(engine.pid()) + "\n" + *identity;
}

bool EnginePid::check_and_kill(const std::filesystem::path& pid_file, std::string_view executable_name,
                               std::optional<ExitGrace> ask_first,
                               const std::function<void(std::int32_t)>& before_end) {
    std::ifstream in(pid_file, std::ios::binary);
    if (!in) return false;
    std::stringstream content;
    content << in.rdbuf();
    const auto recorded = parse_record(content.str());
    if (!recorded) return false;
    const uint32_t pid = recorded->pid;

    bool terminated = false;
    if (pid != 0) {
        // The handle pins this very process: a reused id cannot be hit
        // between the checks and the kill.
        if (auto process = platform::process::Process::open(static_cast<std::int32_t>(pid))) {
            if (is_our_engine(executable_name, recorded->identity, *process)) {
                if (before_end) before_end(static_cast<std::int32_t>(pid));
                terminated =
                    (ask_first && process::ask_to_exit(*process, *ask_first)) || process->terminate().has_value();
            }
        }
    }
    if (!terminated) {
        logging::info(kTarget, "PID {} from Some({}) is not our {} any more, left alone", pid,
                      text::quoted(pid_file.filename().string()), executable_name);
    }
    return terminated;
}

}  // namespace corvane_service::engines
