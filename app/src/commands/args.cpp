#include "commands/args.hpp"

#include "common/json/value.hpp"

#include <fmt/format.h>

#include <functional>

namespace corvane_lib::commands {
namespace json = corvane_common::json;
namespace {

enum class Need { required, optional };

[[nodiscard]] std::string wrap(std::string_view key, const Invocation& invocation, std::string_view cause) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, invocation.name, cause);
}

// The value under `key`, none for an optional argument that is absent or
// null, or the frame's failure text.
[[nodiscard]] Arg<const nlohmann::json*> find(const Invocation& invocation, std::string_view key, Need need) {
    if (std::holds_alternative<Bytes>(invocation.payload)) {
        return std::unexpected(wrap(key, invocation,
                                    fmt::format("command {} expected a value for key {} but the IPC call used a "
                                                "bytes payload",
                                                invocation.name, key)));
    }
    const auto& payload = std::get<nlohmann::json>(invocation.payload);
    const nlohmann::json* value = nullptr;
    if (payload.is_object()) {
        if (auto it = payload.find(key); it != payload.end()) value = &*it;
    }
    if (value == nullptr) {
        if (need == Need::optional) return nullptr;
        return std::unexpected(
            wrap(key, invocation, fmt::format("command {} missing required key {}", invocation.name, key)));
    }
    if (need == Need::optional && value->is_null()) return nullptr;
    return value;
}

template <class T, class Read>
[[nodiscard]] Arg<T> decode(const Invocation& invocation, std::string_view key, const nlohmann::json& value,
                            Read read) {
    auto decoded = json::decode_value(value, read);
    if (!decoded) return std::unexpected(wrap(key, invocation, decoded.error()));
    return std::move(*decoded);
}

template <class T>
[[nodiscard]] Arg<T> take_plain(const Invocation& invocation, std::string_view key) {
    auto value = find(invocation, key, Need::required);
    if (!value) return std::unexpected(std::move(value.error()));
    return decode<T>(invocation, key, **value, [](json::Reader& r) -> json::Result<T> {
        T out{};
        if (auto s = json::read_into(r, out); !s) return std::unexpected(s.error());
        return out;
    });
}

template <class T>
[[nodiscard]] Arg<std::optional<T>> take_optional(const Invocation& invocation, std::string_view key) {
    auto value = find(invocation, key, Need::optional);
    if (!value) return std::unexpected(std::move(value.error()));
    if (*value == nullptr) return std::optional<T>{};
    auto decoded = decode<T>(invocation, key, **value, [](json::Reader& r) -> json::Result<T> {
        T out{};
        if (auto s = json::read_into(r, out); !s) return std::unexpected(s.error());
        return out;
    });
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return std::optional<T>(std::move(*decoded));
}

}  // namespace

Arg<std::string> take_text(const Invocation& invocation, std::string_view key) {
    return take_plain<std::string>(invocation, key);
}
Arg<bool> take_bool(const Invocation& invocation, std::string_view key) { return take_plain<bool>(invocation, key); }
Arg<uint16_t> take_port(const Invocation& invocation, std::string_view key) {
    return take_plain<uint16_t>(invocation, key);
}
Arg<std::vector<std::string>> take_text_list(const Invocation& invocation, std::string_view key) {
    return take_plain<std::vector<std::string>>(invocation, key);
}
Arg<std::optional<std::vector<std::string>>> take_optional_text_list(const Invocation& invocation,
                                                                     std::string_view key) {
    return take_optional<std::vector<std::string>>(invocation, key);
}
Arg<std::optional<bool>> take_optional_bool(const Invocation& invocation, std::string_view key) {
    return take_optional<bool>(invocation, key);
}

Arg<nlohmann::json> take_json(const Invocation& invocation, std::string_view key) {
    auto value = find(invocation, key, Need::required);
    if (!value) return std::unexpected(std::move(value.error()));
    return **value;
}

Arg<corvane_core::vpn::ConnectRequest> take_connect_request(const Invocation& invocation, std::string_view key) {
    auto value = find(invocation, key, Need::required);
    if (!value) return std::unexpected(std::move(value.error()));
    auto request = corvane_core::vpn::ConnectRequest::deserialize(**value);
    if (!request) return std::unexpected(wrap(key, invocation, request.error()));
    return std::move(*request);
}

Arg<TrayLabels> take_tray_labels(const Invocation& invocation, std::string_view key) {
    auto value = find(invocation, key, Need::required);
    if (!value) return std::unexpected(std::move(value.error()));
    auto labels = decode_tray_labels(**value);
    if (!labels) return std::unexpected(wrap(key, invocation, labels.error()));
    return std::move(*labels);
}

}  // namespace corvane_lib::commands
