#include "app_groups.hpp"
#include "app_groups_intercept.hpp"

#include "platform/host_root.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace platform::app_groups {
namespace {

constexpr const char* kMountInfo = "/proc/self/mountinfo";
// nftables reads a group's path relative to this folder, whatever is
// mounted there.
constexpr const char* kNftablesBase = "/sys/fs/cgroup";
constexpr const char* kPrefix = "corvane-app-";

struct Hierarchy {
    std::filesystem::path mount;
    // How deep the mounted folder lies in the hierarchy: "/" is 0.
    int root_depth = 0;
};

// mountinfo writes a blank, tab, line feed or backslash as \ooo.
[[nodiscard]] std::string unescaped(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() &&
            std::all_of(field.begin() + i + 1, field.begin() + i + 4, [](char c) { return c >= '0' && c <= '7'; })) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// The first cgroup2 mount this process sees; a hybrid machine has it beside
// the v1 ones, a unified one at /sys/fs/cgroup.
[[nodiscard]] std::optional<Hierarchy> hierarchy() {
    std::ifstream in(kMountInfo);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string w; words >> w;) fields.push_back(w);
        // id parent dev root mount options [optional...] - type source options
        auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || dash == fields.end() || dash + 1 == fields.end() || *(dash + 1) != "cgroup2") continue;
        Hierarchy h{unescaped(fields[4]), 0};
        for (const auto& part : std::filesystem::path(unescaped(fields[3])).relative_path())
            if (!part.empty()) ++h.root_depth;
        return h;
    }
    return std::nullopt;
}

// FNV-1a: the name only has to tell our own programs and machines apart.
[[nodiscard]] uint64_t hash(std::string_view text, uint64_t h = 0xcbf29ce484222325ULL) {
    for (char c : text) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    return h;
}

[[nodiscard]] bool plain_path(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
               c == '_' || c == '-';
    });
}

}  // namespace

std::optional<std::filesystem::path> folder_for(const std::string& canonical_program) {
    auto h = hierarchy();
    if (!h) return std::nullopt;
    const std::string machine = host_root().string();
    const uint64_t key = hash(canonical_program, hash(std::string_view(machine.c_str(), machine.size() + 1)));
    return h->mount / fmt::format("{}{:016x}", kPrefix, key);
}

bool can_make() {
    auto h = hierarchy();
    // Judged with this process's effective ids, as the making is.
    return h && ::faccessat(AT_FDCWD, h->mount.c_str(), W_OK, AT_EACCESS) == 0;
}

std::expected<std::filesystem::path, int> make(const std::string& canonical_program) {
    auto folder = folder_for(canonical_program);
    if (!folder) return std::unexpected(ENOENT);
    // One left by a process that was not waited for is taken over.
    if (::mkdir(folder->c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(errno);
    if (int injected = detail::intercept_make(*folder); injected != 0) return std::unexpected(injected);
    return *folder;
}

void remove(const std::filesystem::path& folder) {
    // A group that still holds a process (one the program started) stays.
    (void)::rmdir(folder.c_str());
}

std::optional<std::string> nftables_match(const std::vector<uint8_t>& app_id) {
    if (app_id.size() < 2 || app_id.back() != 0) return std::nullopt;
    const std::string program(app_id.begin(), app_id.end() - 1);
    if (program.find('\0') != std::string::npos) return std::nullopt;
    auto h = hierarchy();
    auto folder = folder_for(program);
    std::error_code ec;
    if (!h || !folder || !std::filesystem::is_directory(*folder, ec)) return std::nullopt;
    const std::string relative = folder->lexically_relative(kNftablesBase).string();
    // The path goes between double quotes: anything unusual leaves the match out.
    if (!plain_path(relative)) return std::nullopt;
    // The group lies one below the mounted folder; a process in a cgroup
    // namespace sees a shifted root, and the match then fails closed.
    return fmt::format("socket cgroupv2 level {} \"{}\"", h->root_depth + 1, relative);
}

}  // namespace platform::app_groups
