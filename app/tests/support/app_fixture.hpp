#pragma once
// Commands through the real dispatcher on a runtime of their own, against
// the fake back end over real HTTPS, with the token store in memory and the
// log in memory.

#include "api_manager/api_manager.hpp"
#include "api_manager/domain_lists.hpp"
#include "auth/token_store.hpp"
#include "common/log.hpp"
#include "fakes/backend/fake_backend.hpp"
#include "fakes/credential_store/memory_credential_store.hpp"
#include "fakes/key_store/memory_key_store.hpp"
#include "lib/dispatcher.hpp"
#include "lib/process_values.hpp"
#include "lib/runtime.hpp"

#include "vpn/blocking_pool.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace app_test {

using corvane_lib::Invocation;
using corvane_lib::Outcome;
using fake_backend::Reply;

inline constexpr auto kWaitLimit = std::chrono::seconds(60);

inline const std::string H0 = "api." + std::string(corvane_core::OWN_BASE_DOMAINS[0]);
inline const std::string H1 = "api." + std::string(corvane_core::OWN_BASE_DOMAINS[1]);
inline const std::string kGoogleTokenHost = "oauth2.oauth.test";

inline std::string json_type() { return "application/json"; }

// The log lines of one test.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<corvane_common::logging::MemorySink>()) {
        corvane_common::logging::install(
            {corvane_common::logging::Filter::parse("info"), corvane_common::logging::Colour::never, sink_});
    }
    ~LogCapture() {
        corvane_common::logging::install(
            {corvane_common::logging::Filter::parse("off"), corvane_common::logging::Colour::never, sink_});
    }
    std::vector<std::string> messages() const { return sink_->messages(); }
    std::vector<std::string> lines() const { return sink_->lines(); }
    std::string all() const {
        std::string out;
        for (const auto& line : lines()) out += line;
        return out;
    }

private:
    std::shared_ptr<corvane_common::logging::MemorySink> sink_;
};

// An outcome the test waits for, bounded.
class Answer {
public:
    explicit Answer(std::shared_ptr<std::promise<Outcome>> promise) : future_(promise->get_future()) {}
    Outcome get() {
        if (future_.wait_for(kWaitLimit) != std::future_status::ready) {
            ADD_FAILURE() << "the command never answered";
            std::abort();  // its task still references the test's objects
        }
        return future_.get();
    }
    bool ready() const { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

private:
    std::future<Outcome> future_;
};

// A short host root (a pipe's socket path is short) with a ProgramData
// beside it, so the pipe, the IPC token and the cancel file are the test's.
class ServiceRoot {
public:
    ServiceRoot() {
        char name[] = "/tmp/cvaXXXXXX";
        if (::mkdtemp(name) == nullptr) std::abort();
        path_ = name;
        std::filesystem::create_directories(data_dir() / "control");
        std::filesystem::create_directories(path_ / "caches");
        keep("CORVANE_HOST_ROOT", (path_ / "host").string());
        keep("ProgramData", (path_ / "pd").string());
    }
    ~ServiceRoot() {
        for (auto& [name, old] : saved_) {
            if (old) {
                ::setenv(name.c_str(), old->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ServiceRoot(const ServiceRoot&) = delete;
    ServiceRoot& operator=(const ServiceRoot&) = delete;

    std::filesystem::path data_dir() const { return path_ / "pd" / "Corvane"; }
    std::filesystem::path cancel_file() const { return data_dir() / "control" / "cancel"; }
    std::filesystem::path caches() const { return path_ / "caches"; }

private:
    void keep(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::filesystem::path path_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class AppTest : public ::testing::Test {
protected:
    ServiceRoot service_root;
    LogCapture log;
    fake_backend::FakeBackend backend{{H0, H1, kGoogleTokenHost}};
    fake_credential_store::MemoryCredentialStore store;
    fake_key_store::MemoryKeyStore keys;
    corvane_core::ApiManager api = [this] {
        corvane_core::ApiManager::Options options;
        options.transport = corvane_core::http::TestTransport{backend.ca_file(), backend.connect_to()};
        options.cache_path = std::optional<std::filesystem::path>();
        return corvane_core::ApiManager::create(std::move(options));
    }();
    corvane_core::vpn::ServiceClientOptions service_options = [] {
        corvane_core::vpn::ServiceClientOptions options;
        options.expected_server_uid = ::geteuid();
        return options;
    }();
    std::shared_ptr<corvane_lib::VpnManagerLock> vpn = [this] {
        corvane_core::vpn::VpnManagerSeams seams;
        seams.store = &store;
        seams.caches.data_dir = service_root.caches();
        seams.caches.now = [] { return std::chrono::system_clock::now(); };
        seams.caches.keys = &keys;
        seams.service = service_options;
        seams.default_gateway = [] { return std::optional<std::string>("192.168.1.1"); };
        seams.resolve = [](const std::string&, uint16_t) { return std::vector<platform::resolver::Address>{}; };
        seams.blocking = corvane_core::vpn::blocking_executor();
        return corvane_lib::make_vpn_manager_lock(api, std::move(seams));
    }();
    corvane_lib::Runtime runtime{3, 3};
    // What the link opener was asked to open.
    std::mutex opened_mutex;
    std::vector<std::string> opened;
    std::expected<void, uint64_t> opener_result;
    corvane_lib::commands::PingSettings ping;
    std::chrono::milliseconds logout_backend_limit = corvane_lib::commands::kLogoutBackendLimit;
    corvane_lib::commands::Ipv4Resolver resolver = [](const std::string&) { return std::vector<std::string>{}; };

    virtual corvane_lib::commands::Context context() {
        corvane_lib::commands::Context c;
        c.api = [this]() -> const corvane_core::ApiManager& { return api; };
        c.vpn = [this]() -> corvane_lib::VpnManagerLock& { return *vpn; };
        c.store = &store;
        c.open_url = [this](const std::string& url) -> std::expected<void, uint64_t> {
            std::lock_guard lock(opened_mutex);
            opened.push_back(url);
            return opener_result;
        };
        c.resolve_ipv4 = resolver;
        c.ping = ping;
        c.blocking = runtime.blocking();
        c.service = corvane_lib::commands::pipe_sender(runtime.blocking(), service_options);
        c.logout_backend_limit = logout_backend_limit;
        return c;
    }

    std::unique_ptr<corvane_lib::Dispatcher> dispatcher;
    corvane_lib::Dispatcher& dispatch_to() {
        if (!dispatcher)
            dispatcher = std::make_unique<corvane_lib::Dispatcher>(
                std::make_shared<const corvane_lib::commands::Context>(context()), runtime.executor());
        return *dispatcher;
    }

    void TearDown() override { runtime.join(); }

    // Starts one invocation; `dispatched` tells whether the name matched.
    Answer start(const std::string& name, corvane_lib::Payload payload, bool* dispatched = nullptr) {
        auto promise = std::make_shared<std::promise<Outcome>>();
        Invocation invocation{name, std::move(payload),
                              corvane_lib::Responder([promise](Outcome o) { promise->set_value(std::move(o)); })};
        const bool matched = dispatch_to().dispatch(std::move(invocation));
        if (dispatched != nullptr) *dispatched = matched;
        return Answer(promise);
    }
    Outcome invoke(const std::string& name, corvane_lib::Payload payload = nlohmann::json::object()) {
        bool matched = false;
        auto answer = start(name, std::move(payload), &matched);
        EXPECT_TRUE(matched) << name;
        return answer.get();
    }
    std::string ok(const std::string& name, corvane_lib::Payload payload = nlohmann::json::object()) {
        auto outcome = invoke(name, std::move(payload));
        EXPECT_TRUE(outcome.has_value()) << name << ": " << outcome.error();
        return outcome.value_or("");
    }
    std::string err(const std::string& name, corvane_lib::Payload payload = nlohmann::json::object()) {
        auto outcome = invoke(name, std::move(payload));
        EXPECT_FALSE(outcome.has_value()) << name << ": " << outcome.value_or("");
        return outcome ? std::string() : outcome.error();
    }

    template <typename T>
    T run(asio::awaitable<T> task) {
        auto future = asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
        if (future.wait_for(kWaitLimit) != std::future_status::ready) {
            ADD_FAILURE() << "task did not finish in time";
            std::abort();
        }
        return future.get();
    }

    void use_two_domains() {
        corvane_core::ExternalDomainConfig config;
        config.domains = std::vector<std::string>{H0, H1};
        run(api.apply_domain_config(config));
    }
    void sign_in_as(const std::string& access, const std::string& refresh) {
        ASSERT_TRUE(corvane_core::auth::save_tokens({access, refresh}, store));
    }
    std::optional<corvane_core::auth::AuthTokens> stored() {
        auto tokens = corvane_core::auth::load_tokens(store);
        if (!tokens) return std::nullopt;
        return *tokens;
    }
    size_t count(const std::string& method, const std::string& path) const {
        return backend.count(fake_backend::kAnyHost, method, path);
    }
};

}  // namespace app_test
