#include "proc_descriptors.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace platform::host {

namespace {

[[nodiscard]] std::filesystem::path process_folder(std::int32_t pid) {
    return std::filesystem::path("/proc") / std::to_string(pid);
}

}  // namespace

std::optional<std::vector<OpenDescriptor>> open_descriptors(std::int32_t pid) {
    std::vector<OpenDescriptor> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(process_folder(pid) / "fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code link_ec;
        auto target = std::filesystem::read_symlink(it->path(), link_ec).string();
        // A descriptor closed since the listing has no link any more.
        if (link_ec) continue;
        out.push_back({it->path().filename().string(), std::move(target)});
    }
    if (ec) return std::nullopt;
    return out;
}

std::optional<std::string> descriptor_info(std::int32_t pid, const std::string& number) {
    std::ifstream in(process_folder(pid) / "fdinfo" / number, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return content.str();
}

}  // namespace platform::host
