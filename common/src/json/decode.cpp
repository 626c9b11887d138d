/*
 * Fills lists of field descriptors from JSON objects or arrays, and turns names into indexes of a
 * table. A record is either read straight from a Reader or matched against members and elements
 * that were captured as text earlier; both ways apply the same rules on unknown, repeated and
 * absent fields. Reading straight gives errors their place in the input, while matching reports
 * everything at the one position it is given.
 */
#include "common/json/decode.hpp"

#include <fmt/format.h>

namespace corvane_common::json {
namespace {

constexpr std::string_view kSingleKey = "map with a single key";

// Index of the field named `key`, or nothing.
[[nodiscard]] std::optional<std::size_t> field_index(std::span<const Field> fields, std::string_view key) {
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].name == key) return i;
    return std::nullopt;
}

[[nodiscard]] std::optional<std::size_t> name_index(std::span<const std::string_view> names, std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    return std::nullopt;
}

// The first required field not seen, in field order.
[[nodiscard]] std::optional<std::string_view> first_missing(std::span<const Field> fields,
                                                            const std::vector<bool>& seen) {
    // Nullable and defaulted fields may be absent from an object, so only required ones count.
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (!seen[i] && fields[i].presence == Presence::required) return fields[i].name;
    return std::nullopt;
}

// The index of the first field that a positional form of `count` elements
// leaves out although it may not be left out.
[[nodiscard]] std::optional<std::size_t> first_short(std::span<const Field> fields, std::size_t count) {
    // Elements fill the fields from the front, so the ones left out start at count. This is
    // stricter than first_missing: a nullable field must be given, if only as null. With a
    // required, a nullable and a defaulted field, one element is too few and two are enough.
    for (std::size_t i = count; i < fields.size(); ++i)
        if (fields[i].presence != Presence::defaulted) return i;
    return std::nullopt;
}

Status fail_at(Position at, std::string message) { return std::unexpected(Error{std::move(message), at}); }

[[nodiscard]] Status read_positional(Reader& r, std::string_view record, std::span<const Field> fields) {
    std::size_t count = 0;
    auto s = r.read_array(record, [&](std::size_t index) -> Status {
        // Surplus elements are counted and skipped rather than refused at once, so the error can
        // give the full length, and a syntax error further on is reported instead of it.
        ++count;
        if (index < fields.size()) return fields[index].read(r);
        return r.skip_value(Check::well_formed);
    });
    if (!s) return s;
    if (count > fields.size()) return fail_at(r.position(), invalid_length(count, FEWER_ELEMENTS));
    // The length reported is the index of the field that was needed, which can be more than the
    // count: for an empty array and a defaulted field before a required one it is 1.
    if (auto i = first_short(fields, count))
        return fail_at(r.position(), invalid_length(*i, with_elements(record, fields.size())));
    return {};
}

}  // namespace

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }
std::string invalid_length(std::size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string expected_names(std::span<const std::string_view> names) {
    // Two names read "`a` or `b`", and three or more read "one of `a`, `b`, `c`".
    switch (names.size()) {
        case 0: return "nothing";
        case 1: return fmt::format("`{}`", names[0]);
        case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
        default: break;
    }
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        fmt::format_to(std::back_inserter(out), "`{}`", names[i]);
    }
    return out;
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    return fmt::format("unknown variant `{}`, expected {}", name, expected_names(names));
}

std::string with_elements(std::string_view record, std::size_t count) {
    return fmt::format("{} with {} element{}", record, count, count == 1 ? "" : "s");
}

Status read_struct(Reader& r, std::string_view record, std::span<const Field> fields, Forms forms) {
    auto kind = r.peek_kind();
    if (!kind) return std::unexpected(kind.error());
    // With object_only an array falls through to read_object, which reports the wrong type.
    if (*kind == Kind::array && forms == Forms::object_or_array) return read_positional(r, record, fields);
    std::vector<bool> seen(fields.size());
    auto s = r.read_object(record, [&](std::string_view key) -> Status {
        auto i = field_index(fields, key);
        // An unknown member is ignored but must still be consumed, and it must be well-formed.
        if (!i) return r.skip_value(Check::well_formed);
        // Refused before the second value is read, so the first one is not overwritten.
        if (seen[*i]) return fail_at(r.key_position(), duplicate_field(key));
        seen[*i] = true;
        return fields[*i].read(r);
    });
    if (!s) return s;
    // Reached only once the whole object has been read, so a syntax error anywhere in it comes
    // before a missing field.
    if (auto name = first_missing(fields, seen)) return fail_at(r.position(), missing_field(*name));
    return {};
}

Status match_members(std::span<const Field> fields, std::span<const Member> members, Position at) {
    std::vector<bool> seen(fields.size());
    for (const auto& m : members) {
        auto i = field_index(fields, m.key);
        // Unknown members are passed over undecoded, so even two with the same key do no harm.
        if (!i) continue;
        if (seen[*i]) return fail_at(at, duplicate_field(m.key));
        seen[*i] = true;
        Reader sub(m.value);
        // Only the message is kept: the sub-reader's position counts from the start of the
        // captured piece and would mislead in the full text.
        if (auto s = fields[*i].read(sub); !s) return fail_at(at, std::move(s.error().message));
    }
    if (auto name = first_missing(fields, seen)) return fail_at(at, missing_field(*name));
    return {};
}

Status match_elements(std::span<const Field> fields, std::span<const std::string_view> elements,
                      std::string_view record, Position at) {
    // Elements are decoded before the length is judged, so a value of the wrong type is reported
    // ahead of a wrong count.
    for (std::size_t i = 0; i < elements.size() && i < fields.size(); ++i) {
        Reader sub(elements[i]);
        if (auto s = fields[i].read(sub); !s) return fail_at(at, std::move(s.error().message));
    }
    if (elements.size() > fields.size()) return fail_at(at, invalid_length(elements.size(), FEWER_ELEMENTS));
    if (auto i = first_short(fields, elements.size()))
        return fail_at(at, invalid_length(*i, with_elements(record, fields.size())));
    return {};
}

// Takes a name either as a string or as an object with that name as its single key and null as
// value: "b" and {"b": null} both give 1 for the names a, b, c.
Result<std::size_t> read_unit_enum(Reader& r, std::span<const std::string_view> names) {
    auto kind = r.peek_kind();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == Kind::string) {
        auto name = r.read_string();
        if (!name) return std::unexpected(name.error());
        if (auto i = name_index(names, *name)) return *i;
        return std::unexpected(r.error(unknown_variant(*name, names)));
    }
    if (*kind != Kind::object) return std::unexpected(r.error_at(r.peek_position(), "expected value"));
    std::optional<std::size_t> found;
    std::size_t members = 0;
    auto s = r.read_object("", [&](std::string_view key) -> Status {
        // A second member is refused before its name is looked at, even if the name is a known
        // one.
        if (++members > 1) return fail_at(r.key_position(), fmt::format("invalid value: map, expected {}", kSingleKey));
        auto i = name_index(names, key);
        if (!i) return fail_at(r.key_position(), unknown_variant(key, names));
        auto null = r.read_null();
        if (!null) return std::unexpected(null.error());
        // read_null has left the other value in place, so it can still be described in the error.
        if (!*null) return std::unexpected(r.unexpected("unit variant"));
        found = i;
        return {};
    });
    if (!s) return std::unexpected(s.error());
    // Without an error in the callback, this is the empty object.
    if (!found) return std::unexpected(r.error(fmt::format("invalid value: map, expected {}", kSingleKey)));
    return *found;
}

}  // namespace corvane_common::json
