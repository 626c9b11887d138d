#pragma once
// The product's own domains and the one matching rule applied to every URL
// that comes from outside: API and website addresses of a downloaded domain
// configuration, and links the front end asks to open.

#include "corvane_core/deployment_values.hpp"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_core {

// (1) the main domain, (2) the main domain under its second top-level
// domain, (3) another domain of the product, (4) the domain of the "sync."
// API host.
inline constexpr std::array<std::string_view, 4> OWN_BASE_DOMAINS = deployment::kOwnBaseDomains;
// Links open only under (1) to (3): the "sync." domain serves the API alone.
inline constexpr std::array<std::string_view, 3> OPEN_LINK_DOMAINS = {OWN_BASE_DOMAINS[0], OWN_BASE_DOMAINS[1],
                                                                      OWN_BASE_DOMAINS[2]};

// An https URL without user information, on the default port, whose host is
// a domain name equal to one of `domains` or below one of them.
[[nodiscard]] bool url_in_domains(std::string_view text, std::span<const std::string_view> domains);

// The normalised URL when the link may be opened in the browser.
[[nodiscard]] std::optional<std::string> validate_open_url(std::string_view text);

// Host texts of base URLs, in order: the "https://" or "http://" prefix and
// trailing slashes removed, anything else kept; other texts left out.
[[nodiscard]] std::vector<std::string> api_hosts_from_urls(const std::vector<std::string>& urls);

}  // namespace corvane_core
