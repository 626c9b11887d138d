#include "auth/records.hpp"

#include "common/json/decode.hpp"
#include "common/json/writer.hpp"

#include <limits>

namespace corvane_core::auth {
namespace {

namespace json = corvane_common::json;

// A signed 32-bit integer written without fraction or exponent, or null.
[[nodiscard]] json::Field optional_i32(std::string_view name, std::optional<int32_t>& target) {
    return json::custom(name, json::Presence::nullable, [&target](json::Reader& r) -> json::Status {
        auto null = r.read_null();
        if (!null) return std::unexpected(null.error());
        if (*null) {
            target.reset();
            return {};
        }
        auto n = r.read_i64();
        if (!n) return std::unexpected(n.error());
        if (*n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max())
            return std::unexpected(r.error("invalid value: integer out of the i32 range"));
        target = static_cast<int32_t>(*n);
        return {};
    });
}

template <class Record>
[[nodiscard]] std::expected<Record, std::string> decode(std::string_view body, std::string_view name,
                                                        std::span<const json::Field> fields, Record& record) {
    auto done = json::read_document(
        body, [&](json::Reader& r) { return json::read_struct(r, name, fields, json::Forms::object_only); });
    if (!done) return std::unexpected(std::string(kDecodeFailure));
    return std::move(record);
}

template <class Record, class Decoder>
[[nodiscard]] std::expected<Record, std::string> read_answer(http::Response answer, Decoder decoder) {
    if (!answer.body) return std::unexpected(std::move(answer.body.error()));
    return decoder(*answer.body);
}

}  // namespace

std::expected<AuthResponse, std::string> decode_auth_response(std::string_view body) {
    AuthResponse r;
    const json::Field fields[] = {
        json::nullable("access_token", r.access_token),
        json::nullable("refresh_token", r.refresh_token),
        json::nullable("error", r.error),
        json::nullable("requires_2fa", r.requires_2fa),
        optional_i32("attempts_remaining", r.attempts_remaining),
        optional_i32("backup_attempts_remaining", r.backup_attempts_remaining),
    };
    return decode(body, "struct AuthResponse", fields, r);
}

std::expected<AccountInfo, std::string> decode_account_info(std::string_view body) {
    AccountInfo r;
    const json::Field fields[] = {
        json::nullable("email", r.email),
        json::nullable("first_name", r.first_name),
        json::nullable("last_name", r.last_name),
        json::nullable("firstname", r.firstname),
        json::nullable("lastname", r.lastname),
        json::nullable("email_verified", r.email_verified),
        optional_i32("confirmed", r.confirmed),
        json::nullable("registered_on", r.registered_on),
        json::nullable("is_2fa_enabled", r.is_2fa_enabled),
        json::nullable("alert_email", r.alert_email),
    };
    return decode(body, "struct AccountInfo", fields, r);
}

std::expected<Enable2FAResponse, std::string> decode_enable_2fa_response(std::string_view body) {
    Enable2FAResponse r;
    const json::Field fields[] = {
        json::nullable("qrCode", r.qrCode),
        json::nullable("secret", r.secret),
        json::nullable("error", r.error),
    };
    return decode(body, "struct Enable2FAResponse", fields, r);
}

std::expected<Verify2FAResponse, std::string> decode_verify_2fa_response(std::string_view body) {
    Verify2FAResponse r;
    const json::Field fields[] = {
        json::nullable("message", r.message),
        json::nullable("backup_codes", r.backup_codes),
        json::nullable("error", r.error),
    };
    return decode(body, "struct Verify2FAResponse", fields, r);
}

std::expected<ApiMessageResponse, std::string> decode_api_message(std::string_view body) {
    ApiMessageResponse r;
    const json::Field fields[] = {
        json::nullable("message", r.message),
        json::nullable("error", r.error),
    };
    return decode(body, "struct ApiMessageResponse", fields, r);
}

std::expected<AuthResponse, std::string> read_json_auth_response(http::Response answer) {
    return read_answer<AuthResponse>(std::move(answer), decode_auth_response);
}
std::expected<AccountInfo, std::string> read_json_account_info(http::Response answer) {
    return read_answer<AccountInfo>(std::move(answer), decode_account_info);
}
std::expected<Enable2FAResponse, std::string> read_json_enable_2fa_response(http::Response answer) {
    return read_answer<Enable2FAResponse>(std::move(answer), decode_enable_2fa_response);
}
std::expected<Verify2FAResponse, std::string> read_json_verify_2fa_response(http::Response answer) {
    return read_answer<Verify2FAResponse>(std::move(answer), decode_verify_2fa_response);
}
std::expected<ApiMessageResponse, std::string> read_json_api_message(http::Response answer) {
    return read_answer<ApiMessageResponse>(std::move(answer), decode_api_message);
}

std::string to_json(const AuthResponse& r) {
    json::Writer w;
    w.begin_object()
        .member("access_token", r.access_token)
        .member("refresh_token", r.refresh_token)
        .member("error", r.error)
        .member("requires_2fa", r.requires_2fa)
        .member("attempts_remaining", r.attempts_remaining)
        .member("backup_attempts_remaining", r.backup_attempts_remaining)
        .end_object();
    return w.take();
}

std::string to_json(const AccountInfo& r) {
    json::Writer w;
    w.begin_object()
        .member("email", r.email)
        .member("first_name", r.first_name)
        .member("last_name", r.last_name)
        .member("firstname", r.firstname)
        .member("lastname", r.lastname)
        .member("email_verified", r.email_verified)
        .member("confirmed", r.confirmed)
        .member("registered_on", r.registered_on)
        .member("is_2fa_enabled", r.is_2fa_enabled)
        .member("alert_email", r.alert_email)
        .end_object();
    return w.take();
}

std::string to_json(const Enable2FAResponse& r) {
    json::Writer w;
    w.begin_object().member("qrCode", r.qrCode).member("secret", r.secret).member("error", r.error).end_object();
    return w.take();
}

std::string to_json(const Verify2FAResponse& r) {
    json::Writer w;
    w.begin_object()
        .member("message", r.message)
        .member("backup_codes", r.backup_codes)
        .member("error", r.error)
        .end_object();
    return w.take();
}

std::string to_json(const ApiMessageResponse& r) {
    json::Writer w;
    w.begin_object().member("message", r.message).member("error", r.error).end_object();
    return w.take();
}

}  // namespace corvane_core::auth
