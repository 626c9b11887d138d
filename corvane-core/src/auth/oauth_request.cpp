#include "auth/oauth_request.hpp"

#include "api_manager/url.hpp"
#include "auth/json_value.hpp"
#include "corvane_core/deployment_values.hpp"
#include "platform/random.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <array>
#include <cstddef>

namespace corvane_core::auth {
namespace {

constexpr size_t kRandomBytes = 32;

std::string base64url(const unsigned char* data, size_t size) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (size - i == 1) {
        const uint32_t v = uint32_t{data[i]} << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (size - i == 2) {
        const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

[[nodiscard]] std::expected<std::string, std::string> random_text() {
    std::array<std::byte, kRandomBytes> bytes{};
    if (auto filled = platform::random::fill(bytes); !filled) return std::unexpected(filled.error());
    return base64url(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

[[nodiscard]] bool is_https_url(std::string_view text) {
    auto parsed = url::parse(text);
    return parsed && parsed->scheme == "https";
}

}  // namespace

OAuthSettings deployment_oauth_settings() {
    return {std::string(deployment::kGoogleClientId), std::string(deployment::kGoogleClientSecret),
            std::string(deployment::kGoogleAuthorizationEndpoint), std::string(deployment::kGoogleTokenEndpoint)};
}

bool is_configured(const OAuthSettings& s) {
    return !s.client_id.empty() && !s.client_secret.empty() && is_https_url(s.authorization_endpoint) &&
           is_https_url(s.token_endpoint);
}

std::expected<SignInSecrets, std::string> new_sign_in_secrets() {
    auto state = random_text();
    if (!state) return std::unexpected(state.error());
    auto verifier = random_text();
    if (!verifier) return std::unexpected(verifier.error());
    return SignInSecrets{std::move(*state), std::move(*verifier)};
}

std::string code_challenge(std::string_view code_verifier) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(code_verifier.data()), code_verifier.size(), digest.data());
    return base64url(digest.data(), digest.size());
}

std::string redirect_uri(uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

std::string authorization_url(const OAuthSettings& settings, std::string_view redirect, std::string_view state,
                              std::string_view challenge) {
    return fmt::format(
        "{}?client_id={}&redirect_uri={}&response_type=code&scope=openid%20email%20profile&access_type=offline"
        "&prompt=consent&state={}&code_challenge={}&code_challenge_method=S256",
        settings.authorization_endpoint, settings.client_id, url::percent_encode_unreserved(redirect), state,
        challenge);
}

std::string code_exchange_body(const OAuthSettings& settings, std::string_view code, std::string_view redirect,
                               std::string_view code_verifier) {
    return fmt::format(
        "code={}&client_id={}&client_secret={}&redirect_uri={}&grant_type=authorization_code"
        "&code_verifier={}",
        url::form_urlencode(code), url::form_urlencode(settings.client_id), url::form_urlencode(settings.client_secret),
        url::form_urlencode(redirect), url::form_urlencode(code_verifier));
}

std::expected<std::string, CoreError> google_token_from_answer(std::string_view body) {
    auto value = parse_json_value(body);
    if (!value)
        return std::unexpected(CoreError::Network{fmt::format("Failed to parse token response: {}", value.error())});
    if (value->is_object()) {
        if (auto it = value->find("access_token"); it != value->end() && it->is_string()) return it->get<std::string>();
    }
    std::string reason = "unknown error";
    if (value->is_object()) {
        auto chosen = value->find("error_description");
        if (chosen == value->end()) chosen = value->find("error");
        if (chosen != value->end() && chosen->is_string()) reason = chosen->get<std::string>();
    }
    return std::unexpected(CoreError::Auth{fmt::format("Google token exchange failed: {}", reason)});
}

}  // namespace corvane_core::auth
