#pragma once
// One entry of the server catalogue, as the back end sends it, as the
// server-list cache keeps it and as the front end receives it and hands it
// back: always one JSON object with the same thirteen keys.

#include "api_manager/core_error.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_core::vpn {

struct Server {
    std::string id;
    std::string country;
    std::string city;
    std::optional<std::string> ip;
    bool ovpn = false;
    bool wg = false;
    bool xray = false;
    bool shadowsocks = false;
    bool is_new = false;  // the key "new"
    std::optional<std::string> flag;
    std::optional<int64_t> vps_id;
    bool xhttp = false;
    std::optional<double> load;

    bool operator==(const Server&) const = default;

    // One value: an object by key (only `country` required, unknown keys
    // skipped, a key given twice refused) or an array of the thirteen
    // fields in order.
    [[nodiscard]] static corvane_common::json::Result<Server> read(corvane_common::json::Reader& reader);
    // The same rules on a parsed value; the error text has no position.
    [[nodiscard]] static std::expected<Server, std::string> deserialize(const nlohmann::json& value);

    // Compact, every key in declaration order, none written as null.
    void serialize(corvane_common::json::Writer& writer) const;
    [[nodiscard]] std::string to_json() const;
};

// The entry writers of the two numeric keys: `vps_id` as a signed decimal,
// `load` as the shortest text that reads back as the same double (null when
// absent or not finite).
void serialize_opt_i64_field(corvane_common::json::Writer& writer, const std::optional<int64_t>& value);
void serialize_opt_f64_field(corvane_common::json::Writer& writer, const std::optional<double>& value);

// One JSON array of servers and nothing else; the error is the reader's
// text with its position.
[[nodiscard]] std::expected<std::vector<Server>, std::string> decode_server_list(std::string_view text);

// A 2xx catalogue body: {"servers": [...]}, or else a bare array of servers.
// Fails with CoreError::Network "Failed to parse servers: {}" holding the
// error of the bare-array reading.
[[nodiscard]] std::expected<std::vector<Server>, CoreError> parse_servers_response(std::string_view body);

}  // namespace corvane_core::vpn
