/*
 * Joins a manager to fakes that the test can steer and inspect. A test sets replies on the back
 * end, stores tokens with signed_in, takes a manager and runs its coroutines on the runtime;
 * afterwards it reads the recorded requests, lookups, probes and log messages. The manager's seams
 * point back into the fixture, so it must not be used after the fixture is gone. State that the
 * seams read or write is guarded by one mutex.
 */
#pragma once
// The VPN manager against the fake back end over real HTTPS and a fake
// service on a real socket, with the token store, caches, route tool and
// resolver of the test.

#include "../support/async_test.hpp"
#include "../support/host_root.hpp"
#include "api_manager/domain_lists.hpp"
#include "auth/token_store.hpp"
#include "fakes/credential_store/memory_credential_store.hpp"
#include "fakes/key_store/memory_key_store.hpp"
#include "vpn/blocking_pool.hpp"
#include "vpn/manager.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>

namespace manager_test {

using corvane_core::ApiManager;
using corvane_core::CoreError;
using fake_backend::Reply;
using namespace std::chrono_literals;

inline const std::string H0 = "api." + std::string(corvane_core::OWN_BASE_DOMAINS[0]);
inline const std::string H1 = "api." + std::string(corvane_core::OWN_BASE_DOMAINS[1]);
inline const std::string kServers = "/v2/certificates/available-servers";
inline const std::string kRefresh = "/v2/mobile/auth/token/refresh";
inline const std::string kJson = "application/json";
// Follows on from the acc-1 and ref-1 of signed_in, so the bearer of a request tells whether it
// was sent before or after a refresh.
inline const Reply kNewPair{200, kJson, R"({"access_token":"acc-2","refresh_token":"ref-2"})"};
// What an unreachable domain looks like: a blocking front's error page.
inline const Reply kBlocked{502, "text/html", "<html>bad gateway</html>"};

// The id goes in as it is, without percent-encoding, so it suits only ids that need none.
inline std::string config_path(std::string_view id, std::string_view api_name) {
    return "/v2/certificates/mobile/" + std::string(id) + "/" + std::string(api_name);
}

// An ip of nullopt writes a bare null, while a given one is put in quotes. Nothing is escaped, so
// a quote or backslash in an argument would break the JSON.
inline std::string server_json(std::string_view id, std::optional<std::string_view> ip = "203.0.113.10") {
    return std::string(R"({"id":")") + std::string(id) + R"(","country":"DE","city":"Berlin","ip":)" +
           (ip ? "\"" + std::string(*ip) + "\"" : "null") +
           R"(,"ovpn":true,"wg":true,"xray":true,"shadowsocks":true,"new":false,"xhttp":false})";
}

// The entries must be finished JSON objects, such as those from server_json. An empty list gives
// {"servers":[]}.
inline std::string servers_body(std::initializer_list<std::string> servers) {
    std::string out = R"({"servers":[)";
    bool first = true;
    for (const auto& s : servers) {
        if (!first) out += ",";
        out += s;
        first = false;
    }
    return out + "]}";
}

// The display text of a failure, or "<success>": never the error of a value.
template <class T>
std::string outcome(const std::expected<T, CoreError>& result) {
    return result ? std::string("<success>") : result.error().fmt();
}

class ManagerTest : public ::testing::Test {
protected:
    // The members are complete before this body runs, so api and rt can be used here. The domain
    // list is set to the two fake hosts in this order before a test makes its first request.
    ManagerTest() {
        corvane_core::ExternalDomainConfig config;
        config.domains = std::vector<std::string>{H0, H1};
        rt.run(api.apply_domain_config(config));
        root.write_token("0123456789abcdef0123456789abcdef");
    }

    // The clock is read through the fixture at each call, so a test can age a cache by moving
    // clock_now instead of waiting.
    corvane_core::vpn::CacheEnvironment caches() {
        corvane_core::vpn::CacheEnvironment env;
        env.data_dir = dir.path() / "com.corvane.app";
        env.now = [this] { return now(); };
        env.keys = &keys;
        return env;
    }

    // Each call makes a new manager over the same token store, keys and data directory. A second
    // one therefore starts with fresh memory but finds what the first has stored, as after a
    // restart.
    corvane_core::vpn::VpnManager manager() {
        corvane_core::vpn::VpnManagerSeams seams;
        seams.store = &store;
        seams.caches = caches();
        // The service is expected to belong to whoever runs the test, so no special account is
        // needed.
        seams.service.expected_server_uid = ::geteuid();
        seams.default_gateway = [this] {
            std::lock_guard lock(mutex);
            ++gateway_probes;
            return gateway;
        };
        seams.resolve = [this](const std::string& host, uint16_t port) {
            std::lock_guard lock(mutex);
            lookups.push_back(host + ":" + std::to_string(port));
            auto found = resolver_answers.find(host);
            // A host without a prepared answer resolves to an empty list; the lookup is recorded
            // either way.
            return found == resolver_answers.end() ? std::vector<platform::resolver::Address>{} : found->second;
        };
        seams.blocking = corvane_core::vpn::blocking_executor();
        seams.refresh_pause_unit = 10ms;
        return corvane_core::vpn::VpnManager::new_state(api, std::move(seams));
    }

    // A failed ASSERT leaves only this helper, not the test that called it.
    void signed_in() { ASSERT_TRUE(corvane_core::auth::save_tokens({"acc-1", "ref-1"}, store)); }

    // Takes the mutex, which is not recursive: calling this while holding it would deadlock.
    std::chrono::system_clock::time_point now() const {
        std::lock_guard lock(mutex);
        return clock_now;
    }

    size_t count(const std::string& method, const std::string& path) const {
        return backend.count(fake_backend::kAnyHost, method, path);
    }

    std::vector<std::string> bearers(const std::string& path) const {
        std::vector<std::string> out;
        for (const auto& r : backend.requests())
            if (r.path() == path) out.push_back(r.header("authorization").value_or("<none>"));
        return out;
    }

    std::vector<std::string> messages_starting(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const auto& m : log.messages())
            if (m.starts_with(prefix)) out.push_back(m);
        return out;
    }

    // Declared before api, whose transport is made from it, and so destroyed after api.
    fake_backend::FakeBackend backend{{H0, H1}};
    core_test::Runtime rt;
    core_test::ShortHostRoot root;
    core_test::TempDir dir;
    fake_credential_store::MemoryCredentialStore store;
    fake_key_store::MemoryKeyStore keys;
    core_test::LogCapture log;
    ApiManager api = [this] {
        ApiManager::Options options;
        options.transport = core_test::transport_for(backend);
        options.cache_path = std::optional<std::filesystem::path>();
        return ApiManager::create(std::move(options));
    }();

    // Guards the fields below it. Mutable because now() is const and must still lock.
    mutable std::mutex mutex;
    std::chrono::system_clock::time_point clock_now = std::chrono::system_clock::now();
    std::optional<std::string> gateway = "192.168.1.1";
    int gateway_probes = 0;
    std::map<std::string, std::vector<platform::resolver::Address>> resolver_answers;
    std::vector<std::string> lookups;
};

}  // namespace manager_test
