#pragma once
// The answer triage on which the API domain fail-over rests: an answer that
// a blocking or overloaded front of the back end produced (an HTML error
// page, a gateway status) means the domain is unusable, whatever the call.

#include "api_manager/core_error.hpp"
#include "api_manager/http_client.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace corvane_core {

// `content_type` is the raw value of the first Content-Type header, if any.
[[nodiscard]] std::expected<void, CoreError> check_domain_usable(uint16_t status,
                                                                 std::optional<std::string_view> content_type);

// Judges an answer whose head has arrived; the body is not looked at.
[[nodiscard]] std::expected<void, CoreError> check_domain_usable(const http::Response& response);

// Whether the answer says it is JSON: its first Content-Type, read as the
// triage reads it, begins with "application/json".
[[nodiscard]] bool is_json_answer(const http::Response& response);

}  // namespace corvane_core
