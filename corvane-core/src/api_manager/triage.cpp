#include "api_manager/triage.hpp"

#include "common/text.hpp"

#include <fmt/format.h>

namespace corvane_core {
namespace {

bool in(uint16_t status, uint16_t low, uint16_t high) { return status >= low && status <= high; }

bool gateway_status(uint16_t status) { return in(status, 502, 504) || in(status, 520, 530); }

// The content type as the triage reads it: leading white space dropped,
// ASCII letters folded; empty when missing or holding bytes other than tab
// and visible ASCII.
[[nodiscard]] std::string folded_content_type(std::optional<std::string_view> content_type) {
    std::string folded;
    if (!content_type) return folded;
    for (char ch : *content_type) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return folded;
    }
    std::string_view v = *content_type;
    while (!v.empty() &&
           (v.front() == ' ' || v.front() == '\t' || v.front() == '\n' || v.front() == '\r' || v.front() == '\f')) {
        v.remove_prefix(1);
    }
    return corvane_common::text::ascii_lower(v);
}

// Only the first Content-Type counts.
[[nodiscard]] std::optional<std::string_view> first_content_type(const http::Response& response) {
    for (const auto& [name, value] : response.headers) {
        if (corvane_common::text::equal_ignoring_ascii_case(name, "content-type")) {
            return std::string_view(value);
        }
    }
    return std::nullopt;
}

}  // namespace

std::expected<void, CoreError> check_domain_usable(uint16_t status, std::optional<std::string_view> content_type) {
    const std::string folded = folded_content_type(content_type);
    bool unusable;
    if (folded.starts_with("text/html")) {
        unusable = status == 403 || status == 429 || status == 451 || gateway_status(status);
    } else if (folded.starts_with("application/json")) {
        unusable = false;
    } else {
        unusable = gateway_status(status);
    }
    if (unusable) return std::unexpected(CoreError::Network{fmt::format("domain unusable: HTTP {}", status)});
    return {};
}

std::expected<void, CoreError> check_domain_usable(const http::Response& response) {
    return check_domain_usable(response.status, first_content_type(response));
}

bool is_json_answer(const http::Response& response) {
    return folded_content_type(first_content_type(response)).starts_with("application/json");
}

}  // namespace corvane_core
