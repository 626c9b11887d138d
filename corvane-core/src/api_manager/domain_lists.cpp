/*
 * Decides which https links lie under a given list of domains, returns accepted links in the URL
 * parser's own serialised form, and cuts base URLs down to host texts by plain prefix and suffix
 * removal.
 */
#include "api_manager/domain_lists.hpp"

#include "api_manager/url.hpp"

namespace corvane_core {

bool url_in_domains(std::string_view text, std::span<const std::string_view> domains) {
    const auto parsed = url::parse(text);
    if (!parsed) return false;
    if (parsed->scheme != "https") return false;
    if (!parsed->username.empty() || !parsed->password.empty()) return false;
    if (parsed->port && *parsed->port != 443) return false;
    if (parsed->host_kind != url::HostKind::domain) return false;
    const std::string_view host = parsed->host;
    for (auto domain : domains) {
        if (host == domain) return true;
        // The dot check keeps out longer names with the same ending: for "x.test", "api.x.test"
        // passes because position 3 is a dot, while "apix.test" fails.
        if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

std::optional<std::string> validate_open_url(std::string_view text) {
    if (!url_in_domains(text, OPEN_LINK_DOMAINS)) return std::nullopt;
    auto parsed = url::parse(text);
    if (!parsed) return std::nullopt;
    return parsed->serialize();
}

std::vector<std::string> api_hosts_from_urls(const std::vector<std::string>& urls) {
    std::vector<std::string> hosts;
    for (const auto& u : urls) {
        std::string_view rest = u;
        if (rest.starts_with("https://")) {
            rest.remove_prefix(8);
        } else if (rest.starts_with("http://")) {
            rest.remove_prefix(7);
        } else {
            continue;
        }
        while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
        hosts.emplace_back(rest);
    }
    return hosts;
}

}  // namespace corvane_core
