#include "common/json/value.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

namespace corvane_common::json {

std::string compact_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::size_t> read_unit_enum_value(Reader& r, std::span<const std::string_view> names) {
    auto kind = r.peek_kind();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == Kind::string) return read_unit_enum(r, names);
    if (*kind != Kind::object) return std::unexpected(r.unexpected("string or map"));
    // The member count decides before any name is looked at.
    std::vector<Member> members;
    auto s = r.read_object("", [&](std::string_view key) -> Status {
        auto value = r.capture_value();
        if (!value) return std::unexpected(value.error());
        members.push_back({std::string(key), *value});
        return {};
    });
    if (!s) return std::unexpected(s.error());
    if (members.size() != 1) return std::unexpected(r.error("invalid value: map, expected map with a single key"));
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == members[0].key) index = i;
    if (!index) return std::unexpected(r.error(unknown_variant(members[0].key, names)));
    Reader value(members[0].value);
    auto null = value.read_null();
    if (!null) return std::unexpected(null.error());
    if (!*null) return std::unexpected(value.unexpected("unit variant"));
    return *index;
}

}  // namespace corvane_common::json
