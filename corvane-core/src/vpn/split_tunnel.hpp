#pragma once
// Per-application split tunnelling as the front end asks for it, and the
// application names and process-path patterns made of it.

#include "common/json/reader.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_core::vpn {

class SplitTunnelMode {
public:
    // exclude: the listed applications bypass the tunnel; include: only
    // they use it.
    enum Value : uint8_t { off, exclude, include };

    constexpr SplitTunnelMode(Value value = off) : value_(value) {}
    constexpr operator Value() const { return value_; }

    [[nodiscard]] std::string_view wire_text() const;
    // "Off", "Exclude", "Include", as log lines show the mode.
    [[nodiscard]] std::string_view display_name() const;

    // The wire text, or an object whose one member is named by it and holds
    // null; errors as the reader of parsed values words them.
    [[nodiscard]] static corvane_common::json::Result<SplitTunnelMode> read(corvane_common::json::Reader& reader);
    [[nodiscard]] static std::expected<SplitTunnelMode, std::string> deserialize(const nlohmann::json& value);

private:
    Value value_;
};

struct SplitTunnelConfig {
    SplitTunnelMode mode;
    std::vector<std::string> apps;  // file names or full paths

    bool operator==(const SplitTunnelConfig&) const = default;

    // Null gives none; an object (absent members take their defaults) or
    // an array of at most the two members in order.
    [[nodiscard]] static corvane_common::json::Result<std::optional<SplitTunnelConfig>> read(
        corvane_common::json::Reader& reader);
    [[nodiscard]] static std::expected<std::optional<SplitTunnelConfig>, std::string> deserialize(
        const nlohmann::json& value);

    // The mode is not off and at least one application name is kept.
    [[nodiscard]] bool is_active() const;
};

// Longest application name kept, in bytes.
inline constexpr std::size_t kMaxAppNameBytes = 255;

// The file name of each entry, trimmed, in order; empty and over-long names
// and repeats (ASCII case ignored) dropped.
[[nodiscard]] std::vector<std::string> split_tunnel_app_names(const SplitTunnelConfig& config);

// One case-blind pattern per kept name that matches a process path ending
// in a separator and that name: "(?i)[\\/]" + escaped name + "$".
[[nodiscard]] std::vector<std::string> split_tunnel_path_regexes(const SplitTunnelConfig& config);

}  // namespace corvane_core::vpn
