// The API addresses that stay reachable under the kill switch.

#include "support/app_fixture.hpp"

#include <map>

using namespace app_test;
using nlohmann::json;

namespace {

class BypassAddresses : public AppTest {
protected:
    std::mutex asked_mutex;
    std::vector<std::string> asked;
    std::map<std::string, std::vector<std::string>> answers;

    BypassAddresses() {
        resolver = [this](const std::string& host) {
            std::lock_guard lock(asked_mutex);
            asked.push_back(host);
            auto it = answers.find(host);
            return it == answers.end() ? std::vector<std::string>{} : it->second;
        };
    }
};

TEST_F(BypassAddresses, EachAddressOnceInOrderOfFirstAppearance) {
    const std::string d0(corvane_core::OWN_BASE_DOMAINS[0]);
    const std::string d1(corvane_core::OWN_BASE_DOMAINS[1]);
    corvane_core::ExternalDomainConfig config;
    config.domains = std::vector<std::string>{"api." + d0, "https://api." + d1 + "/", "api." + d0, "edge." + d1};
    run(api.apply_domain_config(config));
    answers["api." + d0] = {"192.0.2.7", "192.0.2.8", "192.0.2.7"};
    answers["api." + d1] = {"192.0.2.8", "198.51.100.1"};

    EXPECT_EQ(ok("get_api_bypass_ips"), R"(["192.0.2.7","192.0.2.8","198.51.100.1"])");
    EXPECT_EQ(asked, (std::vector<std::string>{"api." + d0, "api." + d1, "api." + d0, "edge." + d1}));
    std::vector<std::string> resolved;
    for (const auto& m : log.messages())
        if (m.starts_with("Resolved ")) resolved.push_back(m);
    EXPECT_EQ(resolved,
              (std::vector<std::string>{"Resolved api." + d0 + " -> 192.0.2.7", "Resolved api." + d0 + " -> 192.0.2.8",
                                        "Resolved api." + d1 + " -> 198.51.100.1"}));
}

TEST_F(BypassAddresses, NothingResolvedIsAnEmptyList) { EXPECT_EQ(ok("get_api_bypass_ips"), "[]"); }

TEST_F(BypassAddresses, WaitsWhileTheVpnManagerIsHeld) {
    auto held = vpn->try_write();
    ASSERT_TRUE(held);
    auto answer = start("get_api_bypass_ips", json::object());
    // The command has to take the lock before it asks anything.
    {
        std::lock_guard lock(asked_mutex);
        EXPECT_TRUE(asked.empty());
    }
    held.reset();
    EXPECT_EQ(answer.get(), Outcome("[]"));
    EXPECT_EQ(asked.size(), 4u);
}

}  // namespace
