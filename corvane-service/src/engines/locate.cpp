#include "engines/locate.hpp"

#include "common_names.hpp"

#include "platform/file_security.hpp"
#include "platform/process.hpp"
#include "platform/tun_devices.hpp"

#include <fmt/format.h>

#include <vector>

namespace corvane_service::engines {

namespace {

namespace fs = std::filesystem;

// The installation folders of the engines that Debian packages.
constexpr const char* kDebianOpenVpn = "/usr/sbin/openvpn";
constexpr const char* kDebianWg = "/usr/bin/wg";

enum class Candidate { accepted, absent };

// Only a plain file counts. One that others could rewrite would let them
// run code as root: refused with a clear text.
[[nodiscard]] std::expected<Candidate, std::string> check(const fs::path& path) {
    switch (platform::file_security::check_program_file(path)) {
        case platform::file_security::ProgramFile::absent: return Candidate::absent;
        case platform::file_security::ProgramFile::trusted: return Candidate::accepted;
        case platform::file_security::ProgramFile::untrusted: break;
    }
    return std::unexpected(fmt::format("Refusing to run {}: the file must be owned by root and writable by nobody else",
                                       path.filename().string()));
}

[[nodiscard]] Lookup first_of(const std::vector<fs::path>& candidates) {
    for (const auto& path : candidates) {
        auto result = check(path);
        if (!result) return std::unexpected(result.error());
        if (*result == Candidate::accepted) return path;
    }
    return std::optional<fs::path>{};
}

[[nodiscard]] std::vector<fs::path> in_service_folder(const ServiceFolder& folder, const char* name) {
    if (folder) return {*folder / name};
    return {};
}

}  // namespace

ServiceFolder service_folder() {
    auto exe = platform::process::current_executable();
    if (!exe || !exe->has_parent_path()) return std::nullopt;
    return exe->parent_path();
}

Lookup locate_xray(const ServiceFolder& folder) { return first_of(in_service_folder(folder, "xray")); }

Lookup locate_sing_box(const ServiceFolder& folder) { return first_of(in_service_folder(folder, "sing-box")); }

Lookup locate_wintun(const ServiceFolder& folder) {
    if (!folder || !platform::tun_devices::driver_available()) return std::optional<fs::path>{};
    return folder;
}

Lookup locate_openvpn(const ServiceFolder& folder) {
    auto candidates = in_service_folder(folder, "openvpn");
    candidates.emplace_back(kDebianOpenVpn);
    return first_of(candidates);
}

Lookup locate_wireguard(const ServiceFolder& folder) {
    // The stand-in for WireGuard for Windows is one of the host tools.
    auto candidates = in_service_folder(folder, "wireguard");
    if (folder) candidates.push_back(*folder / "tools" / "wireguard");
    return first_of(candidates);
}

Lookup locate_wg(const ServiceFolder& folder) {
    auto candidates = in_service_folder(folder, "wg");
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
