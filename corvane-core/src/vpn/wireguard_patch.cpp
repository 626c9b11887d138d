#include "vpn/wireguard_patch.hpp"

#include "common/text.hpp"
#include "vpn/port_text.hpp"

#include <fmt/format.h>

#include <vector>

namespace corvane_core::vpn {
namespace {

namespace text = corvane_common::text;

constexpr std::string_view kInterfaceSection = "[interface]";
constexpr std::string_view kPeerSection = "[peer]";
constexpr std::string_view kIpv4Default = "0.0.0.0/0";
constexpr std::string_view kIpv6Default = "::/0";

bool is_header(std::string_view line) { return text::trim(line).starts_with('['); }

// The trimmed header in lower case: anything else on the line makes
// another section name.
[[nodiscard]] std::string section_name(std::string_view line) {
    return text::ascii_lower(text::trim(line));
}

[[nodiscard]] std::string_view key_of(std::string_view line) {
    std::string_view trimmed = text::trim(line);
    return text::trim(trimmed.substr(0, trimmed.find('=')));
}

bool has_key(std::string_view line, std::string_view key) { return text::equal_ignoring_ascii_case(key_of(line), key); }

// The value after the first "=", trimmed; none without one.
[[nodiscard]] std::optional<std::string_view> value_of(std::string_view line) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return text::trim(line.substr(eq + 1));
}

[[nodiscard]] bool lower_starts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && text::equal_ignoring_ascii_case(s.substr(0, prefix.size()), prefix);
}

}  // namespace

std::string patch_wireguard_config(std::string_view config, bool add_ipv6_default) {
    const auto lines = text::lines(config);
    bool has_mtu = false;
    bool has_keepalive = false;
    std::string section;
    for (auto line : lines) {
        if (is_header(line)) {
            section = section_name(line);
            continue;
        }
        if (section == kInterfaceSection && has_key(line, "MTU")) has_mtu = true;
    }
    for (auto line : lines)
        if (has_key(line, "PersistentKeepalive")) has_keepalive = true;

    std::vector<std::string> out;
    section.clear();
    for (auto line : lines) {
        if (is_header(line)) {
            out.emplace_back(line);
            section = section_name(line);
            if (section == kPeerSection && !has_keepalive) out.emplace_back(kKeepaliveLine);
            if (section == kInterfaceSection && !has_mtu) out.push_back(fmt::format("MTU = {}", kWireGuardMtu));
            continue;
        }
        if (section == kPeerSection && has_key(line, "PersistentKeepalive")) {
            // The value ends at the next "=", if there is one.
            if (auto value = value_of(line)) {
                if (text::trim(value->substr(0, value->find('='))) == "0") {
                    out.emplace_back(kKeepaliveLine);
                    continue;
                }
            }
        } else if (add_ipv6_default && section == kPeerSection && has_key(line, "AllowedIPs")) {
            if (auto value = value_of(line)) {
                bool full_v4 = false;
                bool full_v6 = false;
                std::string_view rest = *value;
                while (true) {
                    const size_t comma = rest.find(',');
                    const std::string_view item = text::trim(rest.substr(0, comma));
                    full_v4 = full_v4 || item == kIpv4Default;
                    full_v6 = full_v6 || item == kIpv6Default;
                    if (comma == std::string_view::npos) break;
                    rest.remove_prefix(comma + 1);
                }
                if (full_v4 && !full_v6) {
                    out.push_back(fmt::format("AllowedIPs = {}, {}", *value, kIpv6Default));
                    continue;
                }
            }
        }
        out.emplace_back(line);
    }

    std::string result;
    for (size_t i = 0; i < out.size(); ++i) {
        if (i != 0) result += '\n';
        result += out[i];
    }
    if (config.ends_with('\n')) result += '\n';
    return result;
}

std::optional<uint16_t> openvpn_remote_port(std::string_view config) {
    for (auto raw : text::lines(config)) {
        const std::string_view line = text::trim(raw);
        if (!line.starts_with("remote ") && !line.starts_with("remote\t")) continue;
        // Only the first remote line counts.
        const auto words = text::split_white_space(line);
        if (words.size() < 3) return std::nullopt;
        return parse_port_text(words[2]);
    }
    return std::nullopt;
}

std::optional<uint16_t> wireguard_endpoint_port(std::string_view config) {
    for (auto raw : text::lines(config)) {
        const std::string_view line = text::trim(raw);
        if (line.empty() || !lower_starts_with(line, "endpoint")) continue;
        auto value = value_of(line);
        if (!value) return std::nullopt;
        const size_t colon = value->rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        return parse_port_text(text::trim(value->substr(colon + 1)));
    }
    return std::nullopt;
}

}  // namespace corvane_core::vpn
