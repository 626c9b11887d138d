/*
 * Moves server entries between JSON text and Server values. Server::read holds the single table of
 * keys; deserialize and both list readings end in it, so a change there reaches them all.
 * parse_servers_response tries an object holding "servers" first and hands the same body to
 * decode_server_list when that gives no list. Writing goes through serialize, whose key order has
 * to stay in step with the table.
 */
#include "vpn/server.hpp"

#include "common/json/decode.hpp"
#include "common/json/value.hpp"

#include <fmt/format.h>

namespace corvane_core::vpn {
namespace json = corvane_common::json;
namespace {

constexpr std::string_view kServerRecord = "struct Server";
constexpr std::string_view kServersResponseRecord = "struct ServersResponse";
constexpr std::string_view kListExpected = "a sequence";

// A failure drops the entries gathered so far, so callers get a whole list or an error, never a
// part of one.
[[nodiscard]] json::Result<std::vector<Server>> read_server_array(json::Reader& r) {
    std::vector<Server> out;
    auto s = r.read_array(kListExpected, [&](std::size_t) -> json::Status {
        auto server = Server::read(r);
        if (!server) return std::unexpected(server.error());
        out.push_back(std::move(*server));
        return {};
    });
    if (!s) return std::unexpected(s.error());
    return out;
}

}  // namespace

json::Result<Server> Server::read(json::Reader& r) {
    Server s;
    // The rows point at members of s, so s has to outlive read_struct. Their order counts as well:
    // an entry may come as a plain array, matched to the rows by position.
    const json::Field fields[] = {
        json::defaulted("id", s.id),         json::required("country", s.country),
        json::defaulted("city", s.city),     json::defaulted("ip", s.ip),
        json::defaulted("ovpn", s.ovpn),     json::defaulted("wg", s.wg),
        json::defaulted("xray", s.xray),     json::defaulted("shadowsocks", s.shadowsocks),
        json::defaulted("new", s.is_new),    json::defaulted("flag", s.flag),
        json::defaulted("vps_id", s.vps_id), json::defaulted("xhttp", s.xhttp),
        json::defaulted("load", s.load),
    };
    if (auto done = json::read_struct(r, kServerRecord, fields); !done) return std::unexpected(done.error());
    return s;
}

std::expected<Server, std::string> Server::deserialize(const nlohmann::json& value) {
    return json::decode_value(value, [](json::Reader& r) { return Server::read(r); });
}

// Writes a key and its value, so the writer must already be inside an open object.
void serialize_opt_i64_field(json::Writer& w, const std::optional<int64_t>& value) { w.member("vps_id", value); }

void serialize_opt_f64_field(json::Writer& w, const std::optional<double>& value) { w.member("load", value); }

void Server::serialize(json::Writer& w) const {
    w.begin_object()
        .member("id", id)
        .member("country", country)
        .member("city", city)
        .member("ip", ip)
        .member("ovpn", ovpn)
        .member("wg", wg)
        .member("xray", xray)
        .member("shadowsocks", shadowsocks)
        .member("new", is_new)
        .member("flag", flag);
    // The chain breaks here because the two numeric keys have writers of their own; xhttp stands
    // between them to keep the declared order.
    serialize_opt_i64_field(w, vps_id);
    w.member("xhttp", xhttp);
    serialize_opt_f64_field(w, load);
    w.end_object();
}

std::string Server::to_json() const {
    json::Writer w;
    serialize(w);
    return w.take();
}

std::expected<std::vector<Server>, std::string> decode_server_list(std::string_view text) {
    auto list = json::read_document(text, read_server_array);
    if (!list) return std::unexpected(list.error().text());
    return std::move(*list);
}

std::expected<std::vector<Server>, CoreError> parse_servers_response(std::string_view body) {
    // Unset means no list was given, which differs from an empty one: {"servers": []} succeeds
    // with no entries, while {"servers": null} leaves this unset and goes on to the second
    // reading.
    std::optional<std::vector<Server>> servers;
    const json::Field fields[] = {
        json::custom("servers", json::Presence::nullable,
                     [&servers](json::Reader& r) -> json::Status {
                         auto null = r.read_null();
                         if (!null) return std::unexpected(null.error());
                         if (*null) {
                             servers.reset();
                             return {};
                         }
                         auto list = read_server_array(r);
                         if (!list) return std::unexpected(list.error());
                         servers = std::move(*list);
                         return {};
                     }),
    };
    // Only the object form is allowed here. Otherwise a bare array could be taken for this record
    // written by position, with its first element read as the servers field.
    auto first = json::read_document(body, [&](json::Reader& r) {
        return json::read_struct(r, kServersResponseRecord, fields, json::Forms::object_only);
    });
    if (first && servers) return std::move(*servers);
    // The first reading's complaint is dropped: a bare array is the other form.
    auto second = decode_server_list(body);
    if (!second) return std::unexpected(CoreError::Network{fmt::format("Failed to parse servers: {}", second.error())});
    return std::move(*second);
}

}  // namespace corvane_core::vpn
