#pragma once
// The signed-in user's token pair, kept between runs in one generic
// credential of the user's credential store. Holding a readable entry is
// what being signed in means; nothing is cached in memory, every call goes
// to the store.

#include "api_manager/core_error.hpp"
#include "platform/credential_store.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace corvane_core::auth {

inline constexpr std::string_view kTokenServiceWord = "corvane";
inline constexpr std::string_view kTokenUserName = "auth_tokens";
// The user name, a full stop, the service word.
inline constexpr std::string_view kTokenTargetName = "auth_tokens.corvane";
inline constexpr std::string_view kTokenComment = "Corvane desktop sign-in (corvane_core auth " CORVANE_APP_VERSION ")";
// The credential blob's limit, in octets of UTF-16.
inline constexpr size_t kTokenBlobLimit = platform::credential_store::CRED_MAX_CREDENTIAL_BLOB_SIZE;

struct AuthTokens {
    std::string access_token;
    std::string refresh_token;

    bool operator==(const AuthTokens&) const = default;
};

// The stored text: compact JSON, `access_token` first.
[[nodiscard]] std::string stored_text(const AuthTokens& tokens);

using platform::credential_store::CredentialStore;

[[nodiscard]] std::expected<AuthTokens, CoreError> load_tokens(
    CredentialStore& store = platform::credential_store::user_store());
// Replaces whatever entry exists; a refused save leaves the old one.
[[nodiscard]] std::expected<void, CoreError> save_tokens(
    const AuthTokens& tokens, CredentialStore& store = platform::credential_store::user_store());
// Success when the entry was removed or there was none; any other failure
// of the removal is reported, since a sign-out that keeps the session is no
// sign-out.
[[nodiscard]] std::expected<void, CoreError> delete_tokens(
    CredentialStore& store = platform::credential_store::user_store());
// True exactly when load_tokens succeeds.
[[nodiscard]] bool has_stored_tokens(CredentialStore& store = platform::credential_store::user_store());

// "Windows ERROR_NOT_FOUND", ..., or "Windows error code {}".
[[nodiscard]] std::string windows_error_name(uint32_t code);

}  // namespace corvane_core::auth
