// Name resolution without any network: the tests of this program re-run
// themselves inside a new network and mount namespace (unshare), with a
// hosts file of their own, so no lookup ever leaves the machine.

#include "../support/async_test.hpp"
#include "api_manager/core_error.hpp"
#include "api_manager/resolve_ipv4.hpp"
#include "common/async/run_blocking.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <asio/thread_pool.hpp>

#include <fstream>

extern char** environ;

using namespace std::chrono_literals;

namespace {

constexpr const char* kInsideMarker = "CORVANE_TEST_INSIDE_NETNS";
constexpr auto kChildLimit = 120s;
constexpr const char* kHostsFile = "127.0.0.1 localhost\n::1 ip6-localhost ip6-loopback\n";
// The namespace's own name server, on its loopback: refused unless a test
// binds port 53, and then slower than any limit under test.
constexpr const char* kResolvConf = "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n";

bool inside() { return std::getenv(kInsideMarker) != nullptr; }

}  // namespace

TEST(NameResolution, RunsInsideAFreshNetworkNamespace) {
    if (inside()) GTEST_SKIP() << "this is the inner run";
    core_test::TempDir dir;
    const auto hosts = dir.path() / "hosts";
    const auto resolv = dir.path() / "resolv.conf";
    const auto output = dir.path() / "output";
    std::ofstream(hosts) << kHostsFile;
    std::ofstream(resolv) << kResolvConf;

    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // Without /etc/resolv.conf the resolver asks 127.0.0.1 anyway.
    const std::string script =
        "mount --bind \"$1\" /etc/hosts && { [ ! -e /etc/resolv.conf ] || mount --bind \"$3\" /etc/resolv.conf; } && "
        "ip link set lo up && exec \"$2\" --gtest_filter='InNamespace.*'";
    std::vector<std::string> args = {"unshare",      "--net",   "--mount",      "--propagation", "private",
                                     "--",           "/bin/sh", "-c",           script,          "sh",
                                     hosts.string(), self,      resolv.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings = {std::string(kInsideMarker) + "=1"};
    for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawnp(&pid, "unshare", &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + kChildLimit;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "the inner run did not finish in time";
        }
        std::this_thread::sleep_for(20ms);
    }
    std::ifstream in(output);
    const std::string log((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
    EXPECT_NE(log.find("[  PASSED  ]"), std::string::npos) << log;
    EXPECT_EQ(log.find("[  SKIPPED ]"), std::string::npos) << log;
}

TEST(InNamespace, UnresolvableNameIsANetworkFailure) {
    if (!inside()) GTEST_SKIP() << "runs inside the namespace only";
    core_test::Runtime rt;
    // The shipped settings: no test transport at all.
    auto client = corvane_core::http::Client::create({}).value();
    auto answer = rt.run(client->get("https://unresolvable.test/v2/user/healthcheck"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(),
              "error sending request for url (https://unresolvable.test/v2/user/healthcheck): dns error: could not "
              "resolve host name unresolvable.test");
    EXPECT_TRUE(corvane_core::is_network_failure(corvane_core::CoreError::Network{answer.error()}));

    corvane_core::ApiManager::Options options;
    options.cache_path = std::optional<std::filesystem::path>();
    auto manager = corvane_core::ApiManager::create(std::move(options));
    EXPECT_FALSE(rt.run(manager.probe_domain("https://unresolvable.test")));
}

TEST(InNamespace, ResolveIpv4KeepsIpv4AddressesOnly) {
    if (!inside()) GTEST_SKIP() << "runs inside the namespace only";
    core_test::Runtime rt;
    // Ends before rt, to which its threads hand the answers.
    asio::thread_pool blocking(2);
    const struct {
        const char* host;
        std::vector<std::string> addresses;
    } cases[] = {
        {"localhost", {"127.0.0.1"}},
        {"ip6-localhost", {}},  // IPv6 only
        {"127.0.0.1", {"127.0.0.1"}},
        {"[::1]", {}},
        {"::1", {}},
        {"unresolvable.test", {}},
        {"api.unresolvable.test:8443", {}},  // a port left in the host text
        {"", {}},
    };
    for (const auto& c : cases) {
        auto job = [host = std::string(c.host)] { return corvane_core::resolve_ipv4_blocking(host); };
        auto got = rt.run(corvane_common::async::run_blocking(blocking.get_executor(), std::move(job)));
        EXPECT_EQ(got, c.addresses) << c.host;
    }
    blocking.join();  // waits for the counted work, the submissions' to their end included
}

TEST(InNamespace, AStalledResolverDoesNotOutlastTheProbeLimit) {
    if (!inside()) GTEST_SKIP() << "runs inside the namespace only";
    // A name server that takes every question and never answers.
    const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    core_test::Runtime rt;
    corvane_core::ApiManager::Options options;
    options.cache_path = std::optional<std::filesystem::path>();
    options.limits.probe = 300ms;
    auto manager = corvane_core::ApiManager::create(std::move(options));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(rt.run(manager.probe_domain("https://stalled.test")));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);  // the resolver alone would take 5 s

    char question[512];
    EXPECT_GT(::recv(server, question, sizeof question, MSG_DONTWAIT), 0) << "the resolver never asked";
    ::close(server);
}
