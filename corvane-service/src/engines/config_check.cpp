#include "engines/config_check.hpp"

#include "common/text.hpp"
#include "common/text_case.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace corvane_service::engines::config_check {

namespace {

constexpr std::uint64_t kFirstUnprivilegedPort = 1024;
constexpr std::uint64_t kHighestPort = 65535;

[[nodiscard]] bool has_non_ascii(std::string_view key) {
    return std::ranges::any_of(key, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Tab, CR and LF as escapes, backslash and quotes escaped, printable ASCII
// as it is, everything else as \u{hex} of its code point.
[[nodiscard]] std::string shown_key(std::string_view key) {
    std::string out;
    std::size_t at = 0;
    while (at < key.size()) {
        auto decoded = text::decode_utf8(key.substr(at));
        const char32_t c = decoded ? decoded->first : U'\uFFFD';
        at += decoded ? decoded->second : 1;
        switch (c) {
            case U'\t': out += "\\t"; break;
            case U'\r': out += "\\r"; break;
            case U'\n': out += "\\n"; break;
            case U'\\': out += "\\\\"; break;
            case U'\'': out += "\\'"; break;
            case U'"': out += "\\\""; break;
            default:
                if (c >= 0x20 && c < 0x7F)
                    out += static_cast<char>(c);
                else
                    out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        }
    }
    return out;
}

[[nodiscard]] json::Result<Tree> read_number(json::Reader& r) {
    auto number = r.capture_value();
    if (!number) return std::unexpected(number.error());
    const char* first = number->data();
    const char* last = first + number->size();
    if (number->find_first_of(".eE") == std::string_view::npos) {
        if (number->front() == '-') {
            int64_t i = 0;
            if (auto [p, ec] = std::from_chars(first, last, i); ec == std::errc() && p == last) return Tree(i);
        } else {
            uint64_t u = 0;
            if (auto [p, ec] = std::from_chars(first, last, u); ec == std::errc() && p == last) return Tree(u);
        }
    }
    double d = 0;
    if (auto [p, ec] = std::from_chars(first, last, d); ec != std::errc() || p != last) {
        return std::unexpected(r.error("number out of range"));
    }
    return Tree(d);
}

}  // namespace

json::Result<Tree> strict_object_visitor(json::Reader& r) {
    auto kind = r.peek_kind();
    if (!kind) return std::unexpected(kind.error());
    switch (*kind) {
        case json::Kind::null: {
            auto n = r.read_null();
            if (!n) return std::unexpected(n.error());
            return Tree(nullptr);
        }
        case json::Kind::boolean: {
            auto b = r.read_bool();
            if (!b) return std::unexpected(b.error());
            return Tree(*b);
        }
        case json::Kind::number: return read_number(r);
        case json::Kind::string: {
            auto s = r.read_string();
            if (!s) return std::unexpected(s.error());
            return Tree(std::move(*s));
        }
        case json::Kind::array: {
            Tree array = Tree::array();
            auto s = r.read_array("", [&](std::size_t) -> json::Status {
                auto element = strict_object_visitor(r);
                if (!element) return std::unexpected(element.error());
                array.push_back(std::move(*element));
                return {};
            });
            if (!s) return std::unexpected(s.error());
            return array;
        }
        case json::Kind::object: {
            Tree object = Tree::object();
            auto s = r.read_object("", [&](std::string_view key) -> json::Status {
                if (has_non_ascii(key)) {
                    return std::unexpected(
                        r.error_at(r.key_position(), fmt::format("non-ASCII key '{}' is not allowed", shown_key(key))));
                }
                auto lower = text::ascii_lower(key);
                if (object.contains(lower)) {
                    return std::unexpected(r.error_at(
                        r.key_position(),
                        fmt::format("key '{}' appears more than once (keys are case-insensitive)", shown_key(key))));
                }
                auto value = strict_object_visitor(r);
                if (!value) return std::unexpected(value.error());
                object.emplace(std::move(lower), std::move(*value));
                return {};
            });
            if (!s) return std::unexpected(s.error());
            return object;
        }
    }
    return std::unexpected(r.error("expected value"));
}

std::expected<Tree, std::string> parse_config(std::string_view text, std::string_view label) {
    json::Reader reader(text);
    auto tree = strict_object_visitor(reader);
    if (tree) {
        if (auto end = reader.finish(); !end) tree = std::unexpected(end.error());
    }
    if (!tree) {
        const auto& e = tree.error();
        const std::string detail = e.at.line != 0 ? e.text() : e.message;
        return std::unexpected(fmt::format("Invalid {} JSON: {}", label, detail));
    }
    if (!tree->is_object()) return std::unexpected(fmt::format("{} config must be a JSON object", label));
    return std::move(*tree);
}

Check allow_keys(const Tree& value, std::span<const std::string_view> allowed, std::string_view label) {
    if (!value.is_object()) return std::unexpected(fmt::format("{} must be a JSON object", label));
    for (const auto& [key, member] : value.items()) {
        if (std::ranges::find(allowed, std::string_view(key)) == allowed.end()) {
            return std::unexpected(fmt::format("{}: '{}' is not allowed", label, key));
        }
    }
    return {};
}

std::expected<std::vector<const Tree*>, std::string> require_array(const Tree& object, std::string_view key,
                                                                   std::string_view label) {
    std::vector<const Tree*> elements;
    if (!object.is_object()) return elements;
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return elements;
    if (!found->is_array()) return std::unexpected(fmt::format("{} '{}' must be an array", label, key));
    for (const auto& element : *found) elements.push_back(&element);
    return elements;
}

std::optional<std::string> find_forbidden_key(const Tree& value, std::span<const std::string_view> deny,
                                              const std::string& path) {
    if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (auto hit = find_forbidden_key(value[i], deny, fmt::format("{}[{}]", path, i))) return hit;
        }
    } else if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            auto child = fmt::format("{}.{}", path, key);
            if (std::ranges::find(deny, std::string_view(key)) != deny.end()) return child;
            if (auto hit = find_forbidden_key(member, deny, child)) return hit;
        }
    }
    return std::nullopt;
}

std::string string_member(const Tree& value, std::string_view key) {
    if (!value.is_object()) return {};
    auto found = value.find(key);
    if (found == value.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

std::string lowered_string_member(const Tree& value, std::string_view key) {
    return text::unicode_lower(string_member(value, key));
}

bool is_user_port(const Tree& value) {
    if (!value.is_number_unsigned()) return false;
    const auto port = value.get<std::uint64_t>();
    return port == 0 || (port >= kFirstUnprivilegedPort && port <= kHighestPort);
}

std::string shown_value(const Tree& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

}  // namespace corvane_service::engines::config_check
