#pragma once
// The account calls against the fake back end over real HTTPS, with the
// token store in memory.

#include "../support/async_test.hpp"
#include "api_manager/domain_lists.hpp"
#include "auth/auth_client.hpp"
#include "fakes/credential_store/memory_credential_store.hpp"

#include <gtest/gtest.h>

namespace auth_test {

using corvane_core::ApiManager;
using corvane_core::CoreError;
using fake_backend::Reply;

inline const std::string H0 = "api." + std::string(corvane_core::OWN_BASE_DOMAINS[0]);
inline const std::string H1 = "api." + std::string(corvane_core::OWN_BASE_DOMAINS[1]);
inline const std::string kGoogleTokenHost = "oauth2.oauth.test";
inline const std::string kHealthPath = "/v2/user/healthcheck";
inline const std::string kMe = "/v2/mobile/auth/me";
inline const std::string kRefresh = "/v2/mobile/auth/token/refresh";

inline std::string json_type() { return "application/json"; }

class AuthTest : public ::testing::Test {
protected:
    fake_backend::FakeBackend backend{{H0, H1, kGoogleTokenHost}};
    core_test::Runtime rt;
    fake_credential_store::MemoryCredentialStore store;
    ApiManager manager = [this] {
        ApiManager::Options options;
        options.transport = core_test::transport_for(backend);
        options.cache_path = std::optional<std::filesystem::path>();
        return ApiManager::create(std::move(options));
    }();

    std::shared_ptr<corvane_core::http::Client> client() const { return manager.client(); }
    static std::string base() { return "https://" + H0; }

    // The list of API domains: H0 active, H1 behind it.
    void use_two_domains() {
        corvane_core::ExternalDomainConfig config;
        config.domains = std::vector<std::string>{H0, H1};
        rt.run(manager.apply_domain_config(config));
    }

    corvane_core::auth::AuthClient auth(corvane_core::auth::GoogleSignInOptions google = {}) {
        return corvane_core::auth::AuthClient(manager, store, std::move(google));
    }

    size_t count(const std::string& method, const std::string& path) const {
        return backend.count(fake_backend::kAnyHost, method, path);
    }
    // The only request the fake recorded.
    fake_backend::RecordedRequest only_request() const {
        auto all = backend.requests();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? fake_backend::RecordedRequest{} : all.front();
    }
};

}  // namespace auth_test
