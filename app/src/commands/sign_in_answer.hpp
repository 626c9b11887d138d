#pragma once
// What the sign-in commands share: keeping the session a sign-in answer
// holds, and the answer the front end receives, which never carries a token.

#include "api_manager/core_error.hpp"
#include "auth/records.hpp"
#include "auth/token_store.hpp"
#include "lib/invocation.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace corvane_lib::commands {

// Stands in the answer for every non-empty token.
inline constexpr std::string_view kTokenPlaceholder = "<token>";

// Stores the pair when the answer holds both tokens (replacing any stored
// session); then the answer with each non-empty token as the placeholder.
// A failed store is the command's failure and the answer is dropped.
[[nodiscard]] Outcome keep_session_and_answer(const corvane_core::auth::AuthResponse& answer,
                                              corvane_core::auth::CredentialStore& store);

// The answer as the front end receives it.
[[nodiscard]] std::string front_end_answer(corvane_core::auth::AuthResponse answer);

}  // namespace corvane_lib::commands
