#include "auth/json_value.hpp"

#include "common/json/reader.hpp"

namespace corvane_core::auth {

std::expected<nlohmann::json, std::string> parse_json_value(std::string_view body) {
    corvane_common::json::Reader reader(body);
    if (auto s = reader.skip_value(); !s) return std::unexpected(s.error().text());
    if (auto s = reader.finish(); !s) return std::unexpected(s.error().text());
    auto value = nlohmann::json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::unexpected(std::string("unreadable JSON value"));
    return value;
}

std::string compact_sorted_json(const nlohmann::json& value) {
    // nlohmann::json keeps object members in a std::map: byte order.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace corvane_core::auth
