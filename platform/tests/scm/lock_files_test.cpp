// The service manager's lock files against another local user: a process
// of nobody's that holds a lock on every file it can open keeps no tunnel
// service from being created, started and stopped, whether the files are
// this build's or an earlier build left them open to others, and nobody
// still reads a started service as running. A lock file left open that a
// live process of root's holds stays that holder's alone.

#include "platform/scm.hpp"
#include "support/held_child.hpp"
#include "support/other_user.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace scm_lock_test {
namespace {

namespace fs = std::filesystem;
namespace scm = platform::scm;
using namespace std::chrono_literals;

constexpr const char* kTunnelService = "WireGuardTunnel$corvane0";
// A bound, not a pause: a loaded machine starts a process slowly.
constexpr auto kStateLimit = 20s;
constexpr auto kStatePoll = 10ms;
constexpr uint32_t kEveryServiceRight = scm::SERVICE_QUERY_CONFIG | scm::SERVICE_CHANGE_CONFIG |
                                        scm::SERVICE_QUERY_STATUS | scm::SERVICE_START | scm::SERVICE_STOP |
                                        scm::DELETE;
// The manager's lock and the tunnel service's, as a connect leaves them.
const std::vector<std::string> kLockFiles = {"scm/lock", "scm/status/wireguardtunnel$corvane0.lock"};

// Stands in for the tunnel service: it reaches its dispatcher's channel,
// reports running and that it takes a stop, and waits for the stop.
std::string tunnel_like_command() {
    return scm::quote_argument("/bin/sh") + " -c " +
           scm::quote_argument("echo connect >&3; echo 'status 16 4 1 0 0 0 0' >&3; exec sleep 1000");
}

uint32_t state_of(const char* name) {
    auto manager = scm::Manager::open(scm::SC_MANAGER_CONNECT);
    if (!manager) return 0;
    auto service = manager->open_service(name, scm::SERVICE_QUERY_STATUS);
    if (!service) return 0;
    auto status = service->query_status();
    return status ? status->current_state : 0;
}

class ManagerMachine : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        char tmpl[] = "/tmp/corvane-scm-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // Every user reaches the machine's host root, as they reach this one.
        ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
        ::setenv("CORVANE_HOST_ROOT", root_.c_str(), 1);
    }
    void TearDown() override {
        if (root_.empty()) return;
        if (auto service = open_service()) {
            (void)service->control(scm::SERVICE_CONTROL_STOP);
            (void)wait_for(scm::SERVICE_STOPPED);
            (void)service->remove();
        }
        ::unsetenv("CORVANE_HOST_ROOT");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    static std::optional<scm::Service> open_service() {
        auto manager = scm::Manager::open(scm::SC_MANAGER_CONNECT);
        if (!manager) return std::nullopt;
        auto service = manager->open_service(kTunnelService, kEveryServiceRight);
        return service ? std::optional(std::move(*service)) : std::nullopt;
    }
    // Registers the service as a connect does.
    static std::expected<scm::Service, scm::Error> create() {
        auto manager = scm::Manager::open(scm::SC_MANAGER_CONNECT | scm::SC_MANAGER_CREATE_SERVICE);
        if (!manager) return std::unexpected(manager.error());
        scm::ServiceConfig config;
        config.display_name = "WireGuard Tunnel: corvane0";
        config.start_type = 3;
        config.binary_path = tunnel_like_command();
        return manager->create_service(kTunnelService, config, kEveryServiceRight);
    }
    [[nodiscard]] static bool wait_for(uint32_t state) {
        const auto deadline = std::chrono::steady_clock::now() + kStateLimit;
        while (state_of(kTunnelService) != state) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(kStatePoll);
        }
        return true;
    }
    // A connect and a disconnect before, so that the lock files are there.
    void connect_and_disconnect() {
        auto service = create();
        ASSERT_TRUE(service) << service.error().text;
        ASSERT_TRUE(service->start({})) << "start";
        ASSERT_TRUE(wait_for(scm::SERVICE_RUNNING));
        ASSERT_TRUE(service->control(scm::SERVICE_CONTROL_STOP));
        ASSERT_TRUE(wait_for(scm::SERVICE_STOPPED));
        ASSERT_TRUE(service->remove());
        for (const auto& name : kLockFiles) ASSERT_TRUE(fs::exists(root_ / name)) << name;
    }
    [[nodiscard]] struct stat stat_of(const std::string& name) const {
        struct stat st {};
        EXPECT_EQ(::lstat((root_ / name).c_str(), &st), 0) << name;
        return st;
    }

    fs::path root_;
};

class OtherUsersLocks : public ManagerMachine, public ::testing::WithParamInterface<bool> {};

TEST_P(OtherUsersLocks, HoldUpNoTunnelServiceAndHideNoRunningOne) {
    const bool left_open = GetParam();
    connect_and_disconnect();
    if (left_open) {
        for (const auto& name : kLockFiles) ASSERT_EQ(::chmod((root_ / name).c_str(), 0644), 0) << name;
    }
    test_support::OtherUserLocks other(root_);
    ASSERT_TRUE(other.ready());
    for (const auto& name : kLockFiles) ASSERT_EQ(other.held().count(name), left_open ? 1u : 0u) << name;

    auto service = create();
    ASSERT_TRUE(service) << service.error().text;
    auto started = service->start({});
    ASSERT_TRUE(started) << started.error().text;
    ASSERT_TRUE(wait_for(scm::SERVICE_RUNNING));
    // An ordinary user's query, as `sc query` or the application makes it.
    EXPECT_EQ(test_support::as_nobody([] { return std::to_string(state_of(kTunnelService)); }),
              std::to_string(scm::SERVICE_RUNNING));
    // The lock a start takes is the service's alone: a second start is refused.
    auto again = service->start({});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, scm::ERROR_SERVICE_ALREADY_RUNNING);
    for (const auto& name : kLockFiles) EXPECT_EQ(stat_of(name).st_mode & 077, 0u) << name;

    ASSERT_TRUE(service->control(scm::SERVICE_CONTROL_STOP));
    ASSERT_TRUE(wait_for(scm::SERVICE_STOPPED));
    EXPECT_EQ(test_support::as_nobody([] { return std::to_string(state_of(kTunnelService)); }),
              std::to_string(scm::SERVICE_STOPPED));
    EXPECT_TRUE(service->remove());
}

INSTANTIATE_TEST_SUITE_P(Files, OtherUsersLocks, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "LeftOpenByAnEarlierBuild" : "OfThisBuild"; });

// A monitor of an earlier build still running holds the service's lock
// file, open to others: a start neither replaces it nor starts a second
// service beside it, and once that holder is gone the file is put right.
TEST_F(ManagerMachine, ALockFileLeftOpenThatRootHoldsKeepsItsHolderAlone) {
    connect_and_disconnect();
    const std::string& lock = kLockFiles[1];
    ASSERT_EQ(::chmod((root_ / lock).c_str(), 0644), 0);
    const ino_t before = stat_of(lock).st_ino;
    test_support::HeldChild holder([&] {
        const int fd = ::open((root_ / lock).c_str(), O_RDONLY | O_CLOEXEC);
        return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    });
    ASSERT_TRUE(holder.ready());

    auto service = create();
    ASSERT_TRUE(service) << service.error().text;
    auto started = service->start({});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().code, scm::ERROR_SERVICE_ALREADY_RUNNING);
    EXPECT_EQ(stat_of(lock).st_ino, before);

    holder.kill();
    started = service->start({});
    ASSERT_TRUE(started) << started.error().text;
    ASSERT_TRUE(wait_for(scm::SERVICE_RUNNING));
    EXPECT_EQ(stat_of(lock).st_mode & 077, 0u);
}

// Lock files left open that nobody opened and holds, as an ordinary
// process or through a set-user-ID-root program it ran, which keeps
// nobody's real id beside root's effective one: either holder is another
// user's, and the files are replaced at the next start.
class NobodysHold : public ManagerMachine, public ::testing::WithParamInterface<bool> {};

TEST_P(NobodysHold, IsReplacedWhateverTheHoldersEffectiveId) {
    const bool set_user_id = GetParam();
    connect_and_disconnect();
    std::vector<ino_t> before;
    for (const auto& name : kLockFiles) {
        ASSERT_EQ(::chmod((root_ / name).c_str(), 0644), 0) << name;
        before.push_back(stat_of(name).st_ino);
    }
    test_support::HeldChild holder([&] {
        // Root's saved id is kept only to come back to, as the program does.
        const uid_t saved = set_user_id ? 0 : test_support::kNobody;
        if (::setgroups(0, nullptr) != 0 ||
            ::setresgid(test_support::kNobody, test_support::kNobody, test_support::kNobody) != 0 ||
            ::setresuid(test_support::kNobody, test_support::kNobody, saved) != 0)
            return false;
        for (const auto& name : kLockFiles) {
            const int fd = ::open((root_ / name).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
        }
        return !set_user_id || ::setresuid(-1, 0, -1) == 0;
    });
    ASSERT_TRUE(holder.ready());

    auto service = create();
    ASSERT_TRUE(service) << service.error().text;
    auto started = service->start({});
    ASSERT_TRUE(started) << started.error().text;
    ASSERT_TRUE(wait_for(scm::SERVICE_RUNNING));
    for (std::size_t i = 0; i < kLockFiles.size(); ++i) {
        const struct stat st = stat_of(kLockFiles[i]);
        EXPECT_NE(st.st_ino, before[i]) << kLockFiles[i];
        EXPECT_EQ(st.st_mode & 077, 0u) << kLockFiles[i];
    }
    ASSERT_TRUE(service->control(scm::SERVICE_CONTROL_STOP));
    ASSERT_TRUE(wait_for(scm::SERVICE_STOPPED));
    EXPECT_TRUE(service->remove());
}

INSTANTIATE_TEST_SUITE_P(Holders, NobodysHold, ::testing::Values(false, true), [](const auto& info) {
    return info.param ? "ThroughASetUserIdProgram" : "AsAnOrdinaryProcess";
});

}  // namespace
}  // namespace scm_lock_test
