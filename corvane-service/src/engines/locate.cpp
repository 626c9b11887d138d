#include "engines/locate.hpp"

#include "common_names.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <vector>

namespace corvane_service::engines {

namespace {

namespace fs = std::filesystem;

// The installation folders of the engines that Debian packages.
constexpr const char* kDebianOpenVpn = "/usr/sbin/openvpn";
constexpr const char* kDebianWg = "/usr/bin/wg";
// The kernel's TUN device stands in for the Wintun driver file.
constexpr const char* kTunDevice = "/dev/net/tun";

std::mutex g_folder_mutex;
std::optional<std::optional<fs::path>> g_folder_override;

enum class Candidate { accepted, absent };

// Reads the entry without following links: only a plain file counts. A
// plain file that root does not own, or that others could rewrite, would
// let them run code as root: refused with a clear text.
std::expected<Candidate, std::string> check(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Candidate::absent;
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::unexpected(fmt::format(
            "Refusing to run {}: the file must be owned by root and writable by nobody else", path.filename().string()));
    }
    return Candidate::accepted;
}

Lookup first_of(const std::vector<fs::path>& candidates) {
    for (const auto& path : candidates) {
        auto result = check(path);
        if (!result) return std::unexpected(result.error());
        if (*result == Candidate::accepted) return path;
    }
    return std::optional<fs::path>{};
}

std::vector<fs::path> in_service_folder(const char* name) {
    if (auto folder = service_folder()) return {*folder / name};
    return {};
}

}  // namespace

std::optional<fs::path> service_folder() {
    {
        std::lock_guard lock(g_folder_mutex);
        if (g_folder_override) return *g_folder_override;
    }
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    return exe.parent_path();
}

void set_service_folder_for_tests(std::optional<fs::path> folder) {
    std::lock_guard lock(g_folder_mutex);
    g_folder_override = std::move(folder);
}

Lookup locate_xray() { return first_of(in_service_folder("xray")); }

Lookup locate_sing_box() { return first_of(in_service_folder("sing-box")); }

Lookup locate_wintun() {
    auto folder = service_folder();
    struct stat st{};
    if (!folder || ::stat(kTunDevice, &st) != 0 || !S_ISCHR(st.st_mode)) return std::optional<fs::path>{};
    return folder;
}

Lookup locate_openvpn() {
    auto candidates = in_service_folder("openvpn");
    candidates.emplace_back(kDebianOpenVpn);
    return first_of(candidates);
}

Lookup locate_wireguard() {
    // The stand-in for WireGuard for Windows is one of the host tools.
    auto candidates = in_service_folder("wireguard");
    if (auto folder = service_folder()) candidates.push_back(*folder / "tools" / "wireguard");
    return first_of(candidates);
}

Lookup locate_wg() {
    auto candidates = in_service_folder("wg");
    candidates.emplace_back(kDebianWg);
    auto found = first_of(candidates);
    if (found && !found->has_value()) return fs::path(kDebianWg);  // fixed path, never a program search
    return found;
}

std::string engine_missing_text(std::string_view file_name) {
    return fmt::format(
        "ENGINE_MISSING:{}: {} is missing. Your antivirus may have quarantined it: restore it or reinstall Corvane.",
        file_name, file_name);
}

}  // namespace corvane_service::engines
