#pragma once
// The records the back end's account API answers with, read from an answer
// body and written, key for key, for the front end.
//
// Reading: one JSON object; listed keys fill their fields (null leaves a
// field empty), other keys are skipped, a listed key given twice fails.
// Any fault gives the client's decode failure "error decoding response
// body"; a body that did not arrive gives the client's own failure text.

#include "api_manager/http_client.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_core::auth {

inline constexpr std::string_view kDecodeFailure = "error decoding response body";

struct AuthResponse {
    std::optional<std::string> access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::string> error;
    std::optional<bool> requires_2fa;
    std::optional<int32_t> attempts_remaining;
    std::optional<int32_t> backup_attempts_remaining;

    bool operator==(const AuthResponse&) const = default;
};

struct AccountInfo {
    std::optional<std::string> email;
    std::optional<std::string> first_name;
    std::optional<std::string> last_name;
    std::optional<std::string> firstname;
    std::optional<std::string> lastname;
    std::optional<bool> email_verified;
    std::optional<int32_t> confirmed;
    std::optional<std::string> registered_on;
    std::optional<bool> is_2fa_enabled;
    std::optional<bool> alert_email;

    bool operator==(const AccountInfo&) const = default;
};

struct Enable2FAResponse {
    std::optional<std::string> qrCode;
    std::optional<std::string> secret;
    std::optional<std::string> error;

    bool operator==(const Enable2FAResponse&) const = default;
};

struct Verify2FAResponse {
    std::optional<std::string> message;
    std::optional<std::vector<std::string>> backup_codes;
    std::optional<std::string> error;

    bool operator==(const Verify2FAResponse&) const = default;
};

struct ApiMessageResponse {
    std::optional<std::string> message;
    std::optional<std::string> error;

    bool operator==(const ApiMessageResponse&) const = default;
};

// Decoding one body text; the failure is always kDecodeFailure.
[[nodiscard]] std::expected<AuthResponse, std::string> decode_auth_response(std::string_view body);
[[nodiscard]] std::expected<AccountInfo, std::string> decode_account_info(std::string_view body);
[[nodiscard]] std::expected<Enable2FAResponse, std::string> decode_enable_2fa_response(std::string_view body);
[[nodiscard]] std::expected<Verify2FAResponse, std::string> decode_verify_2fa_response(std::string_view body);
[[nodiscard]] std::expected<ApiMessageResponse, std::string> decode_api_message(std::string_view body);

// The readers of an answer: its body, read to the end, decoded.
[[nodiscard]] std::expected<AuthResponse, std::string> read_json_auth_response(http::Response answer);
[[nodiscard]] std::expected<AccountInfo, std::string> read_json_account_info(http::Response answer);
[[nodiscard]] std::expected<Enable2FAResponse, std::string> read_json_enable_2fa_response(http::Response answer);
[[nodiscard]] std::expected<Verify2FAResponse, std::string> read_json_verify_2fa_response(http::Response answer);
[[nodiscard]] std::expected<ApiMessageResponse, std::string> read_json_api_message(http::Response answer);

// Compact JSON with every key in declaration order, an empty field as null.
[[nodiscard]] std::string to_json(const AuthResponse& record);
[[nodiscard]] std::string to_json(const AccountInfo& record);
[[nodiscard]] std::string to_json(const Enable2FAResponse& record);
[[nodiscard]] std::string to_json(const Verify2FAResponse& record);
[[nodiscard]] std::string to_json(const ApiMessageResponse& record);

}  // namespace corvane_core::auth
