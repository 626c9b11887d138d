#pragma once
// The remote domain configuration: the document, its gist form and the
// compact form written to the cache file.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_core {

struct ExternalDomainConfig {
    // Absent (or null) is no list, which is not the same as an empty one.
    std::optional<std::vector<std::string>> domains;
    std::optional<std::vector<std::string>> website_urls;

    bool operator==(const ExternalDomainConfig&) const = default;
};

// Decodes the document (an object, or an array of the two lists); the
// failure is the JSON reader's error text.
[[nodiscard]] std::expected<ExternalDomainConfig, std::string> decode_external_domain_config(std::string_view text);

// {"domains":...,"website_urls":...}, compact, no list written as null.
[[nodiscard]] std::string encode_external_domain_config(const ExternalDomainConfig& config);

// The document out of a GitHub gist API answer (its file "domains.json").
[[nodiscard]] std::expected<ExternalDomainConfig, std::string> parse_gist_domain_config(std::string_view bytes);

}  // namespace corvane_core
