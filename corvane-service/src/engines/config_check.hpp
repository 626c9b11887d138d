#pragma once
// The strict reading and the rule helpers behind the engine document
// checks. The engines run with full privileges and read keys without regard
// to case, so the check reads the way they do: keys folded to lower case, a
// key given twice in any case refused, non-ASCII keys refused. Every
// function is pure; the first fault ends a check.

#include "common/json/reader.hpp"
#include "common_names.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_service::engines::config_check {

// Objects are kept sorted by key bytes, keys lower-cased (A to Z only).
using Tree = nlohmann::json;
using Check = std::expected<void, std::string>;

// One value by the strict rules, with the reader's position on a fault.
[[nodiscard]] json::Result<Tree> strict_object_visitor(json::Reader& reader);

// The whole text as one object: "Invalid {label} JSON: {detail}" or
// "{label} config must be a JSON object".
[[nodiscard]] std::expected<Tree, std::string> parse_config(std::string_view text, std::string_view label);

// "{label} must be a JSON object"; "{label}: '{key}' is not allowed" for the
// smallest key (in byte order) outside `allowed`.
[[nodiscard]] Check allow_keys(const Tree& value, std::span<const std::string_view> allowed, std::string_view label);

// The elements under `key`; none when missing, null, or `object` is not an
// object; "{label} '{key}' must be an array" for any other value.
[[nodiscard]] std::expected<std::vector<const Tree*>, std::string> require_array(const Tree& object,
                                                                                 std::string_view key,
                                                                                 std::string_view label);

// The JSON path of the first denied key, depth first over sorted keys.
[[nodiscard]] std::optional<std::string> find_forbidden_key(const Tree& value, std::span<const std::string_view> deny,
                                                            const std::string& path);

// A protocol or type as the rules compare it: lower-cased by the Unicode
// mapping; missing or not a string gives the empty text.
[[nodiscard]] std::string lowered_string_member(const Tree& value, std::string_view key);
// The member as written when it is a string, else the empty text.
[[nodiscard]] std::string string_member(const Tree& value, std::string_view key);

// A port an engine may listen on for whoever sent the document: one number,
// 0 (the system picks a free one) or from 1024 to 65535. Below 1024 only
// root may bind, and the engines run as root.
[[nodiscard]] bool is_user_port(const Tree& value);
// A value as a refusal shows it: a string as written, anything else as JSON.
[[nodiscard]] std::string shown_value(const Tree& value);

}  // namespace corvane_service::engines::config_check
