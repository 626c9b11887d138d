#pragma once
// The OAuth 2.0 side of Google sign-in (authorization code with PKCE and a
// loopback redirect): its settings, the values of one sign-in, the
// authorization URL, the code exchange and the reading of its answer.

#include "api_manager/core_error.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvane_core::auth {

// Supplied with the installation (the deployment file).
struct OAuthSettings {
    std::string client_id;
    std::string client_secret;
    std::string authorization_endpoint;
    std::string token_endpoint;
};

// The deployment's values; any of them may be empty.
[[nodiscard]] OAuthSettings deployment_oauth_settings();
// Every value present and both endpoints https URLs.
[[nodiscard]] bool is_configured(const OAuthSettings& settings);

// Fresh for each sign-in.
struct SignInSecrets {
    std::string state;
    std::string code_verifier;
};
// From the system generator: 32 random bytes each, unpadded base64url (43
// characters, all from the unreserved set RFC 7636 asks for).
[[nodiscard]] std::expected<SignInSecrets, std::string> new_sign_in_secrets();

// Unpadded base64url of the SHA-256 digest of the verifier (method S256).
[[nodiscard]] std::string code_challenge(std::string_view code_verifier);

// "http://127.0.0.1:{}"
[[nodiscard]] std::string redirect_uri(uint16_t port);

[[nodiscard]] std::string authorization_url(const OAuthSettings& settings, std::string_view redirect_uri,
                                            std::string_view state, std::string_view code_challenge);

// The form-encoded body of the code exchange.
[[nodiscard]] std::string code_exchange_body(const OAuthSettings& settings, std::string_view code,
                                             std::string_view redirect_uri, std::string_view code_verifier);

// Google's access token from the token endpoint's answer body, whatever
// the status: "Failed to parse token response: {}" (Network) for a body
// that is not JSON, "Google token exchange failed: {}" (Auth) for one
// without a string `access_token`.
[[nodiscard]] std::expected<std::string, CoreError> google_token_from_answer(std::string_view body);

}  // namespace corvane_core::auth
