#pragma once
// The one error type of the core library. Its display text is the only form
// in which an error leaves the library: commands hand it to the front end,
// which recognises the leading codes SESSION_EXPIRED and SERVER_GONE.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace corvane_core {

class CoreError {
public:
    struct Auth {
        std::string text;
    };
    struct SessionExpired {};
    // The identifier of the server that replaces the one asked for, if any.
    struct ServerGone {
        std::optional<std::string> replacement;
    };
    struct Network {
        std::string text;
    };
    struct Vpn {
        std::string text;
    };
    struct Storage {
        std::string text;
    };
    struct Service {
        std::string text;
    };
    struct Internal {
        std::string text;
    };

    using Value = std::variant<Auth, SessionExpired, ServerGone, Network, Vpn, Storage, Service, Internal>;

    // Implicit on purpose, so `return std::unexpected(CoreError::Network{...})` reads naturally.
    template <typename Variant, std::enable_if_t<std::is_constructible_v<Value, Variant&&>, int> = 0>
    CoreError(Variant&& v) : value_(std::forward<Variant>(v)) {}

    CoreError(CoreError&&) noexcept = default;
    CoreError& operator=(CoreError&&) noexcept = default;
    // The error owns its text and is moved, never shared; an explicit copy
    // is still possible where a test or a log needs one.
    CoreError(const CoreError&) = default;
    CoreError& operator=(const CoreError&) = default;

    template <typename Variant>
    [[nodiscard]] bool is() const {
        return std::holds_alternative<Variant>(value_);
    }
    template <typename Variant>
    const Variant* get_if() const {
        return std::get_if<Variant>(&value_);
    }
    const Value& value() const { return value_; }

    // The display text.
    [[nodiscard]] std::string fmt() const;

private:
    Value value_;
};

// True when a failed call is to be charged to the API domain in use.
[[nodiscard]] bool is_network_failure(const CoreError& error);

}  // namespace corvane_core

template <>
struct fmt::formatter<corvane_core::CoreError> : fmt::formatter<std::string_view> {
    template <typename Context>
    auto format(const corvane_core::CoreError& e, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.fmt(), ctx);
    }
};
