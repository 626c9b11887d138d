#pragma once
// The system line of the diagnostics report: "{product} {version} (build {build})".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_lib::diagnostics {

inline constexpr std::string_view kUnknownOs = "Windows (unknown version)";
// The first build of Windows 11, which still calls itself Windows 10.
inline constexpr std::uint32_t kFirstWindows11Build = 22000;

// An unsigned 32-bit decimal: an optional '+', then digits, nothing else.
[[nodiscard]] std::optional<std::uint32_t> parse_build(std::string_view text);

// The product name as shown: "Windows 10" becomes "Windows 11" throughout
// when the build is one of Windows 11's.
[[nodiscard]] std::string product_name_for_build(std::string_view product, std::string_view build);

[[nodiscard]] std::string describe_os(std::string_view product, std::string_view display_version,
                                      std::string_view build);

// From the system's version values; kUnknownOs when they cannot be read.
[[nodiscard]] std::string os_description();
[[nodiscard]] std::string os_description(const std::filesystem::path& os_release);

}  // namespace corvane_lib::diagnostics
