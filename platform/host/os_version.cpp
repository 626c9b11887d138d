#include "platform/os_version.hpp"

#include "platform/safe_fs.hpp"

#include <sys/utsname.h>

namespace platform::os_version {

std::string unquote_release_value(std::string_view raw) {
    if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') return std::string(raw.substr(1, raw.size() - 2));
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::string(raw);
    raw = raw.substr(1, raw.size() - 2);
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '\\' && i + 1 < raw.size()) {
            const char next = raw[i + 1];
            if (next == '"' || next == '\\' || next == '$' || next == '`') {
                out += next;
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

std::expected<Values, std::string> read(const std::filesystem::path& os_release) {
    auto text = safe_fs::read_file(os_release);
    if (!text) return std::unexpected(text.error().text);
    Values values;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, eq);
        if (key == "NAME") values.product_name = unquote_release_value(line.substr(eq + 1));
        if (key == "VERSION_ID") values.display_version = unquote_release_value(line.substr(eq + 1));
    }
    struct utsname names {};
    if (::uname(&names) == 0) values.current_build = names.release;
    return values;
}

}  // namespace platform::os_version
