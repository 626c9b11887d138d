#include "lib/autostart.hpp"

#include "lib/private_folders.hpp"
#include "platform/atomic_file.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

namespace corvane_lib {
namespace {

constexpr std::uint32_t kEntryMode = 0644;
constexpr std::string_view kHiddenArgument = "--hidden";

[[nodiscard]] std::string os_error(int code, std::string_view message) {
    return fmt::format("{} (os error {})", message, code);
}

// One argument of an Exec key: between double quotes, with the characters
// that keep a meaning there escaped, and % doubled so no field code arises.
[[nodiscard]] std::string quoted_argument(std::string_view argument) {
    std::string out = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '%') {
            out += "%%";
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

// The escapes of a string value, applied over the Exec quoting: a path with
// a backslash or a line break stays one value on one line.
[[nodiscard]] std::string string_value(std::string_view value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

std::optional<std::filesystem::path> autostart_entry_path() {
    auto config = platform::known_folders::user_config();
    if (!config) return std::nullopt;
    return *config / kAutostartFolderName / kAutostartEntryName;
}

std::string autostart_entry(std::string_view program_path) {
    const std::string exec = fmt::format("{} {}", quoted_argument(program_path), kHiddenArgument);
    return fmt::format("[Desktop Entry]\nType=Application\nName=Corvane\nExec={}\n", string_value(exec));
}

bool autostart_enabled() {
    auto path = autostart_entry_path();
    if (!path) return false;
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(*path, ec);
    return !ec && status.type() != std::filesystem::file_type::not_found;
}

std::expected<void, std::string> set_autostart_enabled(bool enabled) {
    auto path = autostart_entry_path();
    // What a missing home gives on the host; the registry would not be there either.
    if (!path) return std::unexpected(os_error(ENOENT, std::generic_category().message(ENOENT)));
    if (!enabled) {
        std::error_code ec;
        std::filesystem::remove(*path, ec);
        if (ec && ec.value() != ENOENT && ec.value() != ENOTDIR)
            return std::unexpected(os_error(ec.value(), ec.message()));
        return {};
    }
    if (auto made = make_private_folders(path->parent_path()); !made) return std::unexpected(made.error().text);
    auto program = platform::process::current_executable();
    if (!program) return std::unexpected(os_error(program.error().code, program.error().text));
    auto written = platform::atomic_file::write_replacing(*path, autostart_entry(program->string()), kEntryMode);
    if (!written) return std::unexpected(written.error().text());
    return {};
}

}  // namespace corvane_lib
