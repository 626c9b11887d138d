#include "vpn/split_tunnel.hpp"

#include "common/json/decode.hpp"
#include "common/json/value.hpp"
#include "common/text.hpp"

#include <array>

namespace corvane_core::vpn {
namespace json = corvane_common::json;
namespace text = corvane_common::text;
namespace {

constexpr std::array<std::string_view, 3> kModeNames = {"off", "exclude", "include"};
constexpr std::array<std::string_view, 3> kModeDisplayNames = {"Off", "Exclude", "Include"};
constexpr std::string_view kConfigRecord = "struct SplitTunnelConfig";
// What a pattern must escape to match the name literally.
constexpr std::string_view kRegexSpecials = "\\.+*?()|[]{}^$";
constexpr std::string_view kPathPatternHead = "(?i)[\\\\/]";

}  // namespace

std::string_view SplitTunnelMode::wire_text() const { return kModeNames.at(value_); }
std::string_view SplitTunnelMode::display_name() const { return kModeDisplayNames.at(value_); }

json::Result<SplitTunnelMode> SplitTunnelMode::read(json::Reader& r) {
    auto index = json::read_unit_enum_value(r, kModeNames);
    if (!index) return std::unexpected(index.error());
    return SplitTunnelMode(static_cast<Value>(*index));
}

std::expected<SplitTunnelMode, std::string> SplitTunnelMode::deserialize(const nlohmann::json& value) {
    return json::decode_value(value, SplitTunnelMode::read);
}

json::Result<std::optional<SplitTunnelConfig>> SplitTunnelConfig::read(json::Reader& r) {
    auto null = r.read_null();
    if (!null) return std::unexpected(null.error());
    if (*null) return std::optional<SplitTunnelConfig>{};
    SplitTunnelConfig config;
    const json::Field fields[] = {
        json::custom("mode", json::Presence::defaulted,
                     [&config](json::Reader& r) -> json::Status {
                         auto mode = SplitTunnelMode::read(r);
                         if (!mode) return std::unexpected(mode.error());
                         config.mode = *mode;
                         return {};
                     }),
        json::defaulted("apps", config.apps),
    };
    if (auto done = json::read_struct(r, kConfigRecord, fields); !done) return std::unexpected(done.error());
    return std::optional<SplitTunnelConfig>(std::move(config));
}

std::expected<std::optional<SplitTunnelConfig>, std::string> SplitTunnelConfig::deserialize(
    const nlohmann::json& value) {
    return json::decode_value(value, SplitTunnelConfig::read);
}

bool SplitTunnelConfig::is_active() const {
    return mode != SplitTunnelMode::off && !split_tunnel_app_names(*this).empty();
}

std::vector<std::string> split_tunnel_app_names(const SplitTunnelConfig& config) {
    std::vector<std::string> names;
    for (const auto& entry : config.apps) {
        std::string_view name = text::trim(entry);
        if (auto cut = name.find_last_of("\\/"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
        name = text::trim(name);
        if (name.empty() || name.size() > kMaxAppNameBytes) continue;
        bool repeated = false;
        for (const auto& kept : names) repeated = repeated || text::equal_ignoring_ascii_case(kept, name);
        if (!repeated) names.emplace_back(name);
    }
    return names;
}

std::vector<std::string> split_tunnel_path_regexes(const SplitTunnelConfig& config) {
    std::vector<std::string> patterns;
    for (const auto& name : split_tunnel_app_names(config)) {
        std::string pattern(kPathPatternHead);
        for (char c : name) {
            if (kRegexSpecials.find(c) != std::string_view::npos) pattern += '\\';
            pattern += c;
        }
        pattern += '$';
        patterns.push_back(std::move(pattern));
    }
    return patterns;
}

}  // namespace corvane_core::vpn
