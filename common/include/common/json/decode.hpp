#pragma once
// Record decoding on top of json::Reader. A record is a list of fields bound
// to the members of a value; one call reads it in object form (members in
// any order, unknown members skipped, a member given twice refused, the
// first missing required field named in field order) or in positional form
// (an array of the fields in order). For example:
//
//     json::Field fields[] = {json::required("server_ip", s.server_ip),
//                             json::required("server_port", s.server_port),
//                             json::defaulted("bypass_ips", s.bypass_ips)};
//     auto done = json::read_document(text, [&](json::Reader& r) {
//         return json::read_struct(r, "struct SavedKillSwitch", fields);
//     });

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/json/reader.hpp"

namespace corvane_common::json {

// The fixed message forms; each is completed with " at line L column C" by
// Error::text().
[[nodiscard]] std::string missing_field(std::string_view name);
[[nodiscard]] std::string duplicate_field(std::string_view name);
[[nodiscard]] std::string invalid_length(std::size_t length, std::string_view expected);
// "unknown variant `{}`, expected one of `a`, `b`, ..."
[[nodiscard]] std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
[[nodiscard]] std::string expected_names(std::span<const std::string_view> names);
// "{record} with {n} element(s)": the expectation of a positional form.
[[nodiscard]] std::string with_elements(std::string_view record, std::size_t count);
// The expectation of a positional form given more values than fields.
inline constexpr std::string_view FEWER_ELEMENTS = "fewer elements in array";

enum class Presence {
    required,   // absent: "missing field" (object), "invalid length" (array)
    defaulted,  // absent member or missing trailing element: target unchanged
    nullable,   // absent member: target unchanged (none); the positional form
                // still needs the element, which may be null
};

struct Field {
    std::string_view name;
    Presence presence;
    std::function<Status(Reader&)> read;  // reads one value into its target
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class>
inline constexpr bool always_false = false;
}  // namespace detail

// Reads one value of T's JSON form into `out`. std::optional<T> takes null
// as none; nothing else accepts null.
template <class T>
[[nodiscard]] Status read_into(Reader& r, T& out) {
    auto assign = [&out](auto result) -> Status {
        if (!result) return std::unexpected(result.error());
        out = std::move(*result);
        return {};
    };
    if constexpr (std::is_same_v<T, std::string>) {
        return assign(r.read_string());
    } else if constexpr (std::is_same_v<T, bool>) {
        return assign(r.read_bool());
    } else if constexpr (std::is_same_v<T, uint16_t>) {
        return assign(r.read_u16());
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        return assign(r.read_u32());
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        return assign(r.read_u64());
    } else if constexpr (std::is_same_v<T, int64_t>) {
        return assign(r.read_i64());
    } else if constexpr (std::is_same_v<T, double>) {
        return assign(r.read_f64());
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        return assign(r.read_string_list());
    } else if constexpr (detail::is_optional<T>::value) {
        auto null = r.read_null();
        if (!null) return std::unexpected(null.error());
        if (*null) {
            out.reset();
            return {};
        }
        typename T::value_type value{};
        if (auto s = read_into(r, value); !s) return s;
        out = std::move(value);
        return {};
    } else {
        static_assert(detail::always_false<T>, "no JSON reading for this type");
    }
}

template <class T>
[[nodiscard]] Field required(std::string_view name, T& target) {
    return {name, Presence::required, [&target](Reader& r) { return read_into(r, target); }};
}
template <class T>
[[nodiscard]] Field defaulted(std::string_view name, T& target) {
    return {name, Presence::defaulted, [&target](Reader& r) { return read_into(r, target); }};
}
template <class T>
[[nodiscard]] Field nullable(std::string_view name, std::optional<T>& target) {
    return {name, Presence::nullable, [&target](Reader& r) { return read_into(r, target); }};
}
[[nodiscard]] inline Field custom(std::string_view name, Presence presence, std::function<Status(Reader&)> read) {
    return {name, presence, std::move(read)};
}

enum class Forms { object_only, object_or_array };

// `record` names the record in the invalid-type text ("struct X") and, with
// the field count, in the positional form's invalid-length text.
[[nodiscard]] Status read_struct(Reader& r, std::string_view record, std::span<const Field> fields,
                                 Forms forms = Forms::object_or_array);

// For records whose members can only be interpreted after the whole value
// has been read (an internally tagged union): values gathered earlier with
// Reader::capture_value are matched to the fields, and every fault is
// reported at `at`.
struct Member {
    std::string key;
    std::string_view value;
};
[[nodiscard]] Status match_members(std::span<const Field> fields, std::span<const Member> members, Position at);
[[nodiscard]] Status match_elements(std::span<const Field> fields, std::span<const std::string_view> elements,
                                    std::string_view record, Position at);

// An enumeration without data, written as its name ("connected") or as an
// object with the name as its one member and null as the value
// ({"connected": null}). Gives the index of the name in `names`.
[[nodiscard]] Result<std::size_t> read_unit_enum(Reader& r, std::span<const std::string_view> names);

// One whole document: the value, then nothing but white space.
template <class F>
auto read_document(std::string_view text, F&& read_value) -> decltype(read_value(std::declval<Reader&>())) {
    Reader r(text);
    auto result = read_value(r);
    if (!result) return result;
    if (auto s = r.finish(); !s) return std::unexpected(s.error());
    return result;
}

}  // namespace corvane_common::json
