#include "commands/sign_in_answer.hpp"

namespace corvane_lib::commands {
namespace {

void mask(std::optional<std::string>& token) {
    if (token && !token->empty()) *token = std::string(kTokenPlaceholder);
}

}  // namespace

std::string front_end_answer(corvane_core::auth::AuthResponse answer) {
    mask(answer.access_token);
    mask(answer.refresh_token);
    return corvane_core::auth::to_json(answer);
}

Outcome keep_session_and_answer(const corvane_core::auth::AuthResponse& answer,
                                corvane_core::auth::CredentialStore& store) {
    if (answer.access_token && answer.refresh_token) {
        const corvane_core::auth::AuthTokens tokens{*answer.access_token, *answer.refresh_token};
        if (auto saved = corvane_core::auth::save_tokens(tokens, store); !saved)
            return std::unexpected(saved.error().fmt());
    }
    return front_end_answer(answer);
}

}  // namespace corvane_lib::commands
