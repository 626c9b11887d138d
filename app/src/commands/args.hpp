#pragma once
// Taking one argument of an invocation by its key: every failure is one
// text, "invalid args `{key}` for command `{name}`: {cause}", and nothing of
// the command runs after it.

#include "commands/tray_labels.hpp"
#include "lib/invocation.hpp"
#include "vpn/connect_request.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_lib::commands {

template <class T>
using Arg = std::expected<T, std::string>;

[[nodiscard]] Arg<std::string> take_text(const Invocation& invocation, std::string_view key);
[[nodiscard]] Arg<bool> take_bool(const Invocation& invocation, std::string_view key);
[[nodiscard]] Arg<uint16_t> take_port(const Invocation& invocation, std::string_view key);
[[nodiscard]] Arg<std::vector<std::string>> take_text_list(const Invocation& invocation, std::string_view key);
// Absent or null: none.
[[nodiscard]] Arg<std::optional<std::vector<std::string>>> take_optional_text_list(const Invocation& invocation,
                                                                                   std::string_view key);
[[nodiscard]] Arg<TrayLabels> take_tray_labels(const Invocation& invocation, std::string_view key);
[[nodiscard]] Arg<std::optional<bool>> take_optional_bool(const Invocation& invocation, std::string_view key);
// Any JSON value, unchanged (null included).
[[nodiscard]] Arg<nlohmann::json> take_json(const Invocation& invocation, std::string_view key);
[[nodiscard]] Arg<corvane_core::vpn::ConnectRequest> take_connect_request(const Invocation& invocation,
                                                                          std::string_view key);
[[nodiscard]] Arg<TrayLabels> take_tray_labels(const Invocation& invocation, std::string_view key);

}  // namespace corvane_lib::commands
