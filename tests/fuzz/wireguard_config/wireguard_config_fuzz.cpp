// The check and rewrite of the WireGuard configuration before the tunnel
// service, running as root, reads it. A refusal names one of the hook,
// table or socket-mark keys or a ListenPort a user could not bind alone; a
// rewritten text holds none of them, keeps every line but the AllowedIPs
// lines it splits, holds no default route there, and is its own rewrite (a
// line ending in CR aside, which the next reading cuts off).

#include "common/text.hpp"
#include "engines/wireguard_config.hpp"
#include "support/checks.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace wireguard_config = corvane_service::engines::wireguard_config;
using namespace std::string_view_literals;

namespace {

using corvane_common::text::ascii_lower;

constexpr std::array kForbidden = {"preup"sv, "predown"sv,    "postup"sv, "postdown"sv,
                                   "table"sv, "saveconfig"sv, "fwmark"sv};
// Below it only root may bind; 0 has the system pick a free port.
constexpr unsigned long kFirstUnprivilegedPort = 1024;
constexpr unsigned long kHighestPort = 65535;

// Lines cut at LF, each losing one CR before it (unless `keep_cr`); no
// line after a final LF.
std::vector<std::string_view> cut(std::string_view text, bool keep_cr = false) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto feed = text.find('\n');
        auto line = text.substr(0, feed);
        text.remove_prefix(feed == std::string_view::npos ? text.size() : feed + 1);
        if (!keep_cr && feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
    }
    return out;
}

// ASCII white space and the UTF-8 forms of Unicode's other white space.
std::size_t space_at(std::string_view s, std::size_t at) {
    const auto c = static_cast<unsigned char>(s[at]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    static constexpr std::array kWide = {"\u0085"sv, "\u00A0"sv, "\u1680"sv, "\u2000"sv, "\u2001"sv,
                                         "\u2002"sv, "\u2003"sv, "\u2004"sv, "\u2005"sv, "\u2006"sv,
                                         "\u2007"sv, "\u2008"sv, "\u2009"sv, "\u200A"sv, "\u2028"sv,
                                         "\u2029"sv, "\u202F"sv, "\u205F"sv, "\u3000"sv};
    for (auto wide : kWide)
        if (s.substr(at).starts_with(wide)) return wide.size();
    return 0;
}

std::string_view trim(std::string_view s) {
    for (std::size_t n; !s.empty() && (n = space_at(s, 0)) != 0;) s.remove_prefix(n);
    for (bool trimmed = true; trimmed && !s.empty();) {
        trimmed = false;
        for (std::size_t n = 1; n <= std::min<std::size_t>(3, s.size()); ++n)
            if (space_at(s, s.size() - n) == n) {
                s.remove_suffix(n);
                trimmed = true;
                break;
            }
    }
    return s;
}

// A ListenPort value (the text after "=" up to a "#") a user could bind
// alone: decimal digits only, 0 or from 1024 to 65535.
bool user_listen_port(std::string_view trimmed_line) {
    const auto equals = trimmed_line.find('=');
    if (equals == std::string_view::npos) return false;
    auto value = trimmed_line.substr(equals + 1);
    value = trim(value.substr(0, value.find('#')));
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) return false;
    const auto digits = value.substr(std::min(value.find_first_not_of('0'), value.size()));
    if (digits.size() > 5) return false;
    const unsigned long port = digits.empty() ? 0 : std::stoul(std::string(digits));
    return port == 0 || (port >= kFirstUnprivilegedPort && port <= kHighestPort);
}

bool forbidden_line(std::string_view line) {
    const auto trimmed = trim(line);
    if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';') return false;
    const auto key = ascii_lower(trim(trimmed.substr(0, trimmed.find('='))));
    if (key == "listenport") return !user_listen_port(trimmed);
    return std::ranges::find(kForbidden, key) != kForbidden.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto config = fuzz::as_text(data, size);
    const auto lines = cut(config);
    auto sanitized = wireguard_config::sanitize(config);
    if (!sanitized) {
        fuzz::require_utf8(sanitized.error(), "refusal text is not valid UTF-8");
        fuzz::require(std::ranges::any_of(lines, forbidden_line),
                      "a configuration without a hook or root-only port is refused", sanitized.error());
        return 0;
    }
    fuzz::require(!std::ranges::any_of(lines, forbidden_line), "a hook or table key or a root-only port is accepted");
    const std::string& out = *sanitized;
    fuzz::require(out.empty() == lines.empty() && (out.empty() || out.back() == '\n'),
                  "the rewrite does not end every line with LF", out);
    const auto written = cut(out, /*keep_cr=*/true);
    fuzz::require(written.size() == lines.size(), "the rewrite changed the number of lines", out);
    bool ends_in_cr = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        fuzz::require(!forbidden_line(written[i]), "the rewrite holds a hook or table key", out);
        ends_in_cr = ends_in_cr || written[i].ends_with('\r');
        if (written[i] == lines[i]) continue;
        fuzz::require(ascii_lower(trim(lines[i])).starts_with("allowedips") && written[i].starts_with("AllowedIPs = "),
                      "the rewrite changed a line that is not an AllowedIPs line", std::string(lines[i]));
        std::string_view items = written[i].substr(written[i].find('=') + 1);
        while (true) {
            const auto comma = items.find(',');
            const auto item = trim(items.substr(0, comma));
            fuzz::require(item != "0.0.0.0/0" && item != "::/0", "a default route is left in a rewritten line",
                          std::string(written[i]));
            if (comma == std::string_view::npos) break;
            items.remove_prefix(comma + 1);
        }
    }
    if (!ends_in_cr) {
        auto twice = wireguard_config::sanitize(out);
        if (!twice) fuzz::fail("the rewrite is refused", twice.error());
        fuzz::require(*twice == out, "rewriting the rewrite changes it", out);
    }
    return 0;
}
