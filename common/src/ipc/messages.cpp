/*
 * Turns service requests, responses and status records into JSON text and back, and puts a
 * four-byte length in front of text that is to be sent. A command is read in two passes: the first
 * finds its tag and keeps the other values as raw text, the second creates the variant the tag
 * names and fills its fields from that text. Writing needs one pass, straight from the variant to
 * a json::Writer. Name tables, enum values and variant alternatives are joined by index alone, so
 * a change to one has to be made in the others too.
 */
#include "common/ipc/messages.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "common/json/decode.hpp"
#include "common/json/writer.hpp"

namespace corvane_common::ipc {
namespace {

// Declaration order of the variants: the index of a name is the index of
// its alternative in ServiceCommand.
constexpr std::array<std::string_view, 11> kCommandNames = {
    "ConnectWireGuard", "ConnectOpenVpn",    "ConnectXray",      "Disconnect",        "GetStatus", "AddBypassRoute",
    "AddBypassRoutes",  "RemoveBypassRoute", "EnableKillSwitch", "DisableKillSwitch", "Ping"};
// Catches an alternative added without a name, or a name without an alternative, but not a changed
// order: two swapped names still compile and then each command travels under the other's tag.
static_assert(std::variant_size_v<CommandVariant> == kCommandNames.size());

// Indexed by the enum's value in both directions: wire_text casts the enum to an index and
// VpnServiceStatus::deserialize casts an index back, so the order must follow the enumerators.
constexpr std::array<std::string_view, 5> kStateNames = {"disconnected", "connecting", "connected", "disconnecting",
                                                         "error"};
constexpr std::array<std::string_view, 3> kProtocolNames = {"wireguard", "openvpn", "xray"};

// These phrases end up behind "expected" in error messages. A number where the command's tag
// should be, for example, gives "invalid type: integer `5`, expected variant identifier".
constexpr std::string_view kRequestRecord = "struct ServiceRequest";
constexpr std::string_view kCommandRecord = "internally tagged enum ServiceCommand";
constexpr std::string_view kTagExpected = "variant identifier";
constexpr std::string_view kResponseRecord = "struct ServiceResponse";
constexpr std::string_view kStatusRecord = "struct VpnServiceStatus";

using Fields = std::vector<json::Field>;

// The fields of each variant in declaration order; this order names the
// first missing field and is the order of the positional form.
Fields fields_of(command::ConnectWireGuard& c) { return {json::required("config", c.config)}; }
Fields fields_of(command::ConnectOpenVpn& c) { return {json::required("config", c.config)}; }
// The descriptors write into the variant they were made from, so a list must not outlive it.
[[nodiscard]] Fields fields_of(command::ConnectXray& c) {
    return {json::required("config_json", c.config_json), json::required("xray_config_json", c.xray_config_json)};
}
[[nodiscard]] Fields fields_of(command::AddBypassRoute& c) {
    return {json::required("ip", c.ip), json::required("gateway", c.gateway)};
}
[[nodiscard]] Fields fields_of(command::AddBypassRoutes& c) {
    return {json::required("ips", c.ips), json::required("gateway", c.gateway)};
}
Fields fields_of(command::RemoveBypassRoute& c) { return {json::required("ip", c.ip)}; }
[[nodiscard]] Fields fields_of(command::EnableKillSwitch& c) {
    // The first three have to be present. The last two keep the variant's initial values when left
    // out, and because they stand at the end the positional form may leave them out as well.
    return {json::required("server_ip", c.server_ip), json::required("server_port", c.server_port),
            json::required("tunnel_interface", c.tunnel_interface), json::defaulted("bypass_ips", c.bypass_ips),
            json::defaulted("allow_split_tunnel", c.allow_split_tunnel)};
}
Fields fields_of(command::Disconnect&) { return {}; }
Fields fields_of(command::GetStatus&) { return {}; }
Fields fields_of(command::DisableKillSwitch&) { return {}; }
Fields fields_of(command::Ping&) { return {}; }

// The application's writing of each variant's fields, in the same order.
void write_fields(json::Writer& w, const command::ConnectWireGuard& c) { w.member("config", c.config); }
void write_fields(json::Writer& w, const command::ConnectOpenVpn& c) { w.member("config", c.config); }
void write_fields(json::Writer& w, const command::ConnectXray& c) {
    w.member("config_json", c.config_json).member("xray_config_json", c.xray_config_json);
}
void write_fields(json::Writer& w, const command::AddBypassRoute& c) {
    w.member("ip", c.ip).member("gateway", c.gateway);
}
void write_fields(json::Writer& w, const command::AddBypassRoutes& c) {
    w.member("ips", c.ips).member("gateway", c.gateway);
}
void write_fields(json::Writer& w, const command::RemoveBypassRoute& c) { w.member("ip", c.ip); }
void write_fields(json::Writer& w, const command::EnableKillSwitch& c) {
    w.member("server_ip", c.server_ip)
        .member("server_port", c.server_port)
        .member("tunnel_interface", c.tunnel_interface)
        .member("bypass_ips", c.bypass_ips)
        .member("allow_split_tunnel", c.allow_split_tunnel);
}
void write_fields(json::Writer&, const command::Disconnect&) {}
void write_fields(json::Writer&, const command::GetStatus&) {}
void write_fields(json::Writer&, const command::DisableKillSwitch&) {}
void write_fields(json::Writer&, const command::Ping&) {}

template <std::size_t... I>
[[nodiscard]] ServiceCommand make_command(std::size_t index, std::index_sequence<I...>) {
    ServiceCommand out;
    ((index == I ? (out.emplace<I>(), 0) : 0), ...);
    return out;
}
[[nodiscard]] ServiceCommand make_command(std::size_t index) {
    return make_command(index, std::make_index_sequence<kCommandNames.size()>{});
}

[[nodiscard]] json::Result<std::size_t> read_tag(json::Reader& r) {
    auto name = r.read_string(kTagExpected);
    if (!name) return std::unexpected(name.error());
    auto index = ServiceCommand::variant_from_name(*name);
    // variant_from_name sees only the text of the name; the reader adds where in the input it
    // stood.
    if (!index) return std::unexpected(r.error(std::move(index.error())));
    return *index;
}

// Object form: the tag may stand anywhere, so every other member is kept as
// text and only matched to the variant's fields once the object has ended.
// Until then a member need only be well-formed: one the variant ignores is
// never decoded.
[[nodiscard]] json::Result<ServiceCommand> read_tagged_object(json::Reader& r) {
    std::optional<std::size_t> tag;
    std::vector<json::Member> members;
    auto s = r.read_object(kCommandRecord, [&](std::string_view key) -> json::Status {
        if (key == "type") {
            // Tested before the second value is read, so a repeated tag is reported as such even
            // if its value is no known name.
            if (tag) return std::unexpected(r.error_at(r.key_position(), json::duplicate_field("type")));
            auto index = read_tag(r);
            if (!index) return std::unexpected(index.error());
            tag = *index;
            return {};
        }
        // The variant may not be known yet, so the value cannot be decoded here. It still has to
        // be consumed, or the reader would find it where it expects a comma.
        auto value = r.capture_value(json::Check::well_formed);
        if (!value) return std::unexpected(value.error());
        // The key is copied because the view handed to the callback refers to a string that lives
        // only until the reader moves on to the next member.
        members.push_back({std::string(key), *value});
        return {};
    });
    if (!s) return std::unexpected(s.error());
    // Errors found from here on carry the end of the object as their position. The captured pieces
    // are parsed by readers of their own, whose line and column would start again at 1 and 0.
    json::Position end = r.position();
    // A missing tag is reported ahead of faults in the other members, since without it nobody can
    // tell which members are expected.
    if (!tag) return std::unexpected(r.error_at(end, json::missing_field("type")));
    ServiceCommand out = make_command(*tag);
    auto matched = std::visit(
        [&](auto& variant) {
            // Built only after make_command has put the right alternative in place; emplacing
            // later would leave the descriptors pointing at a destroyed variant.
            Fields fields = fields_of(variant);
            return json::match_members(fields, members, end);
        },
        static_cast<CommandVariant&>(out));
    if (!matched) return std::unexpected(matched.error());
    return out;
}

// Positional form: [name, fields...]. Unlike members, elements are never
// ignored: one more than the variant has fields is refused, for the
// variants without fields too.
[[nodiscard]] json::Result<ServiceCommand> read_tagged_array(json::Reader& r) {
    std::optional<std::size_t> tag;
    // Views into the reader's text, not copies, so they are good only while that text exists. The
    // tag is not among them: elements[0] belongs to the variant's first field.
    std::vector<std::string_view> elements;
    auto s = r.read_array(kCommandRecord, [&](std::size_t index) -> json::Status {
        // The tag must come first here, so an unknown name fails before a later element is looked
        // at.
        if (index == 0) {
            auto t = read_tag(r);
            if (!t) return std::unexpected(t.error());
            tag = *t;
            return {};
        }
        auto value = r.capture_value(json::Check::well_formed);
        if (!value) return std::unexpected(value.error());
        elements.push_back(*value);
        return {};
    });
    if (!s) return std::unexpected(s.error());
    json::Position end = r.position();
    // Element 0 either sets the tag or ends the read with an error, so an unset tag at this point
    // means the array was empty.
    if (!tag) return std::unexpected(r.error_at(end, json::invalid_length(0, kCommandRecord)));
    ServiceCommand out = make_command(*tag);
    // Used when too few elements were given, and the count leaves out the tag. EnableKillSwitch
    // with two fields gives "invalid length 2, expected struct variant
    // ServiceCommand::EnableKillSwitch with 5 elements".
    std::string record = fmt::format("struct variant ServiceCommand::{}", kCommandNames[*tag]);
    auto matched = std::visit(
        [&](auto& variant) {
            Fields fields = fields_of(variant);
            return json::match_elements(fields, elements, record, end);
        },
        static_cast<CommandVariant&>(out));
    if (!matched) return std::unexpected(matched.error());
    return out;
}

// Writes the object form, with the tag as first member, although the reader takes the tag at any
// place and the positional form too. Ping has no fields and becomes an object holding nothing but
// its type.
void write_command(json::Writer& w, const ServiceCommand& command) {
    w.begin_object().member("type", variant_name(command));
    std::visit([&](const auto& variant) { write_fields(w, variant); }, static_cast<const CommandVariant&>(command));
    w.end_object();
}

// An unset protocol is written as null, while unset byte counters are left out altogether. Both
// read back as unset, because VpnServiceStatus::deserialize requires none but the state.
void write_status(json::Writer& w, const VpnServiceStatus& s) {
    w.begin_object().member("state", wire_text(s.state)).key("protocol");
    if (s.protocol)
        w.value(wire_text(*s.protocol));
    else
        w.null();
    w.member("connected_since", s.connected_since).member("error_message", s.error_message);
    if (s.bytes_in) w.member("bytes_in", *s.bytes_in);
    if (s.bytes_out) w.member("bytes_out", *s.bytes_out);
    w.member("kill_switch_active", s.kill_switch_active).end_object();
}

}  // namespace

// at() throws std::out_of_range for an enum value beyond the table, for instance a state cast from
// 5, instead of reading past its end.
std::string_view wire_text(ConnectionState state) { return kStateNames.at(static_cast<std::size_t>(state)); }
std::string_view wire_text(TunnelProtocol protocol) { return kProtocolNames.at(static_cast<std::size_t>(protocol)); }

std::string_view variant_name(const ServiceCommand& command) { return kCommandNames.at(command.index()); }

// The comparison is exact, so "ping" is not Ping. The error text lists the names that would have
// been accepted.
std::expected<std::size_t, std::string> ServiceCommand::variant_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kCommandNames.size(); ++i)
        if (kCommandNames[i] == name) return i;
    return std::unexpected(json::unknown_variant(name, kCommandNames));
}

// The kind is told from the first character without consuming it, so the chosen function still
// sees the whole value.
json::Result<ServiceCommand> ServiceCommand::deserialize(json::Reader& r) {
    auto kind = r.peek_kind();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == json::Kind::object) return read_tagged_object(r);
    if (*kind == json::Kind::array) return read_tagged_array(r);
    return std::unexpected(r.unexpected(kCommandRecord));
}

// Entry point for a bare payload, without the length in front. Callers get the error as one
// string, with line and column already written into it.
std::expected<ServiceRequest, std::string> ServiceRequest::deserialize(std::string_view payload) {
    auto done = json::read_document(payload, [](json::Reader& r) { return deserialize(r); });
    if (!done) return std::unexpected(done.error().text());
    return std::move(*done);
}

// The order of the descriptors decides which absent field is named first: an object with neither
// version nor command is reported for the version. A request without a token is accepted and keeps
// the initial one.
json::Result<ServiceRequest> ServiceRequest::deserialize(json::Reader& r) {
    ServiceRequest request;
    json::Field fields[] = {
        json::required("version", request.version),
        json::defaulted("token", request.token),
        json::custom("command", json::Presence::required,
                     [&request](json::Reader& r) -> json::Status {
                         // A command picks its own form, so it goes through its own reader and not
                         // through a plain field descriptor.
                         auto command = ServiceCommand::deserialize(r);
                         if (!command) return std::unexpected(command.error());
                         request.command = std::move(*command);
                         return {};
                     }),
    };
    if (auto done = json::read_struct(r, kRequestRecord, fields); !done) return std::unexpected(done.error());
    return request;
}

std::string ServiceRequest::to_json() const {
    json::Writer w;
    // key leaves the writer waiting for a value, so write_command has to be the next thing that
    // writes.
    w.begin_object().member("version", version).member("token", token).key("command");
    write_command(w, command);
    w.end_object();
    return w.take();
}

std::vector<uint8_t> ServiceRequest::encode_frame() const { return frame(to_json()); }

// The status and the error appear only when set; success is written in either case.
std::vector<uint8_t> ServiceResponse::encode_frame() const {
    json::Writer w;
    w.begin_object().member("success", success);
    if (status) {
        w.key("status");
        write_status(w, *status);
    }
    if (error) w.member("error", *error);
    w.end_object();
    return frame(w.text());
}

json::Result<std::optional<VpnServiceStatus>> VpnServiceStatus::deserialize(json::Reader& r) {
    // Null is a valid status and means there is none, so it gives an empty optional and not an
    // error. It has to be tried first, as read_struct would refuse it.
    auto null = r.read_null();
    if (!null) return std::unexpected(null.error());
    if (*null) return std::optional<VpnServiceStatus>{};
    VpnServiceStatus s;
    json::Field fields[] = {
        json::custom("state", json::Presence::required,
                     [&s](json::Reader& r) -> json::Status {
                         auto i = json::read_unit_enum(r, kStateNames);
                         if (!i) return std::unexpected(i.error());
                         // The index is a position in kStateNames, hence 0 to 4, and becomes the
                         // enumerator with that value.
                         s.state = static_cast<ConnectionState>(*i);
                         return {};
                     }),
        json::custom("protocol", json::Presence::nullable,
                     [&s](json::Reader& r) -> json::Status {
                         // An absent protocol never gets here and keeps its initial value; an
                         // explicit null clears it.
                         auto null = r.read_null();
                         if (!null) return std::unexpected(null.error());
                         if (*null) {
                             s.protocol.reset();
                             return {};
                         }
                         // read_null consumes nothing but space when the value is something else,
                         // so the name is still there to be read.
                         auto i = json::read_unit_enum(r, kProtocolNames);
                         if (!i) return std::unexpected(i.error());
                         s.protocol = static_cast<TunnelProtocol>(*i);
                         return {};
                     }),
        json::nullable("connected_since", s.connected_since),
        json::nullable("error_message", s.error_message),
        json::nullable("bytes_in", s.bytes_in),
        json::nullable("bytes_out", s.bytes_out),
        json::defaulted("kill_switch_active", s.kill_switch_active),
    };
    if (auto done = json::read_struct(r, kStatusRecord, fields); !done) return std::unexpected(done.error());
    return std::optional<VpnServiceStatus>{std::move(s)};
}

// Reads the JSON that ServiceResponse::encode_frame puts behind the length. The caller must
// already have taken off those four bytes.
std::expected<ServiceResponse, std::string> parse_response(std::string_view payload) {
    ServiceResponse response;
    json::Field fields[] = {
        json::required("success", response.success),
        json::custom("status", json::Presence::nullable,
                     [&response](json::Reader& r) -> json::Status {
                         // Null is handled by this call, so "status": null and a response without
                         // that member both end with no status.
                         auto status = VpnServiceStatus::deserialize(r);
                         if (!status) return std::unexpected(status.error());
                         response.status = std::move(*status);
                         return {};
                     }),
        json::nullable("error", response.error),
    };
    auto done = json::read_document(payload, [&](json::Reader& r) {
        // With object_only an array is not taken as a list of fields but refused as "invalid type:
        // sequence, expected struct ServiceResponse".
        return json::read_struct(r, kResponseRecord, fields, json::Forms::object_only);
    });
    if (!done) return std::unexpected(done.error().text());
    return response;
}

// The length counts the payload alone, not its own four bytes, and goes out lowest byte first
// whatever the machine's byte order. A payload of 300 bytes, 0x12C, starts with 2C 01 00 00.
std::vector<uint8_t> frame(std::string_view payload) {
    auto n = static_cast<uint32_t>(payload.size());
    std::vector<uint8_t> out;
    out.reserve(4 + payload.size());
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(n >> shift));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The inverse of the loop in frame: 2C 01 00 00 gives 44 + 256 = 300. The parameter is only a
// pointer despite its [4], so the caller must supply four readable bytes. Each byte is widened
// before the shift, because a promoted int would have its sign bit hit by << 24.
uint32_t read_length(const uint8_t bytes[4]) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

// Lets a receiver refuse a length before it makes room for the payload. A length of exactly
// MAX_MESSAGE_SIZE passes, and so does 0.
std::expected<uint32_t, std::string> read_checked_length(const uint8_t bytes[4]) {
    uint32_t n = read_length(bytes);
    if (n > MAX_MESSAGE_SIZE)
        return std::unexpected(fmt::format("Message too large: {} bytes (max {})", n, MAX_MESSAGE_SIZE));
    return n;
}

}  // namespace corvane_common::ipc
