#pragma once
// Every name the desktop app reaches on its own: the API hosts, the sources
// of the domain list and the sign-in provider's; what a fake back end plays
// for a program that runs as shipped.

#include "api_manager/domain_lists.hpp"
#include "corvane_core/deployment_values.hpp"

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

inline std::vector<std::string> backend_hosts() {
    namespace deployment = corvane_core::deployment;
    std::vector<std::string> urls(deployment::kBuiltInApiUrls.begin(), deployment::kBuiltInApiUrls.end());
    urls.insert(urls.end(), deployment::kDomainConfigSources.begin(), deployment::kDomainConfigSources.end());
    urls.emplace_back(deployment::kGoogleAuthorizationEndpoint);
    urls.emplace_back(deployment::kGoogleTokenEndpoint);
    for (auto& url : urls) url = url.substr(0, url.find('/', std::string_view("https://").size()));
    std::vector<std::string> hosts;
    std::set<std::string> seen;
    for (const auto& host : corvane_core::api_hosts_from_urls(urls))
        if (seen.insert(host).second) hosts.push_back(host);
    return hosts;
}

// The hosts file that sends every one of them to the fake on loopback.
inline std::string hosts_file_for(const std::vector<std::string>& hosts) {
    std::string text = "127.0.0.1 localhost\n";
    for (const auto& host : hosts) text += "127.0.0.1 " + host + "\n";
    return text;
}

}  // namespace test_support
