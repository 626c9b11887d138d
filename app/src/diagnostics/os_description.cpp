#include "diagnostics/os_description.hpp"

#include "platform/os_version.hpp"

#include <fmt/format.h>

#include <limits>

namespace corvane_lib::diagnostics {

std::optional<std::uint32_t> parse_build(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::string product_name_for_build(std::string_view product, std::string_view build) {
    std::string name(product);
    const auto number = parse_build(build);
    if (!number || *number < kFirstWindows11Build) return name;
    constexpr std::string_view kFrom = "Windows 10";
    constexpr std::string_view kTo = "Windows 11";
    for (size_t at = name.find(kFrom); at != std::string::npos; at = name.find(kFrom, at + kTo.size()))
        name.replace(at, kFrom.size(), kTo);
    return name;
}

std::string describe_os(std::string_view product, std::string_view display_version, std::string_view build) {
    return fmt::format("{} {} (build {})", product_name_for_build(product, build), display_version, build);
}

std::string os_description() { return os_description(std::filesystem::path(platform::os_version::kOsReleasePath)); }

std::string os_description(const std::filesystem::path& os_release) {
    auto values = platform::os_version::read(os_release);
    if (!values) return std::string(kUnknownOs);
    return describe_os(values->product_name, values->display_version, values->current_build);
}

}  // namespace corvane_lib::diagnostics
