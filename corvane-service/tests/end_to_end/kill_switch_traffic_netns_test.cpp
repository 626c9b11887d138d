// The service's kill switch on real traffic: this process is the machine,
// in a network namespace of its own with a link to an "internet" namespace
// of the test. Packets go only to the test's hosts there; the public
// resolvers of the transition set are checked in the rule set and with
// `wfp decide`. Every case also asks `wfp decide` for the same flow.

#include "platform/clock.hpp"
#include "support/machine.hpp"
#include "support/traffic.hpp"

#include <sched.h>

#include <gtest/gtest.h>

namespace {

using namespace test_support;
using traffic::Outcome;

// Bounds, not pauses: a sanitized build on a loaded machine starts slowly.
constexpr auto kStartLimit = 30s;
constexpr auto kStopLimit = 30s;

constexpr const char* kPhysical = "cvm0";
constexpr const char* kServer = "192.0.2.2";  // the internet side of the link
constexpr const char* kHost = "203.0.113.10";
constexpr uint16_t kEchoPort = 7007;
constexpr uint16_t kDnsPort = 53;

class KillSwitchTraffic : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        static int runs = 0;
        internet_ = "cvks" + std::to_string(::getpid() % 100000) + "x" + std::to_string(++runs);
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        ASSERT_TRUE(sh("ip link set lo up && ip netns add " + internet_));
        netns_made_ = true;
        const std::string in = "ip -n " + internet_ + " ";
        ASSERT_TRUE(sh(in + "link set lo up && ip link add " + kPhysical + " type veth peer name cvi0 netns " +
                       internet_ + " && ip addr add 192.0.2.1/24 dev " + kPhysical + " && ip link set " + kPhysical +
                       " up && " + in + "addr add " + kServer + "/24 dev cvi0 && " + in + "link set cvi0 up && " + in +
                       "addr add " + kHost + "/32 dev lo && ip route add default via " + kServer));
        echo_ = std::make_unique<traffic::EchoServers>("/run/netns/" + internet_,
                                                       std::vector<uint16_t>{kEchoPort, kDnsPort},
                                                       std::vector<std::string>{kHost, kServer});
        ASSERT_TRUE(echo_->ready());
        machine_ = std::make_unique<TempMachine>();
        ASSERT_EQ(udp_to_host(), Outcome::answered);
    }
    void TearDown() override {
        service_.reset();
        machine_.reset();
        echo_.reset();
        if (netns_made_) (void)sh("ip netns del " + internet_);
    }

    static bool sh(const std::string& command) {
        auto o = traffic::shell(command);
        EXPECT_EQ(o.status, 0) << command << ": " << o.out;
        return o.status == 0;
    }

    void start() {
        ++runs_;
        service_ = std::make_unique<Background>(service_binary(), std::vector<std::string>{"--console"}, out_file(),
                                                err_file());
        ASSERT_TRUE(eventually([&] { return machine_->pipe_serving(read_file(err_file())); }, kStartLimit))
            << read_file(err_file());
    }
    void stop() {
        service_->signal(SIGINT);
        ASSERT_EQ(service_->wait(kStopLimit), 0) << read_file(err_file());
    }
    void kill_hard() {
        service_->signal(SIGKILL);
        ASSERT_TRUE(service_->wait(kStopLimit).has_value());
    }
    fs::path err_file() const { return machine_->root() / ("err." + std::to_string(runs_)); }
    fs::path out_file() const { return machine_->root() / ("out." + std::to_string(runs_)); }
    bool logged(std::string_view start) const {
        for (const auto& m : log_messages(read_file(err_file())))
            if (m.starts_with(start)) return true;
        return false;
    }

    // `kill_switch.json` as the service writes it, dated to this boot: the
    // next start re-arms the kill switch in its transition form.
    void save_kill_switch_for_this_boot(const std::vector<std::string>& bypass = {"198.51.100.20"}) {
        using namespace std::chrono;
        const auto now = duration_cast<seconds>(platform::clock::wall_now().time_since_epoch()).count();
        const auto since_boot = duration_cast<seconds>(platform::clock::since_boot()).count();
        std::string list;
        for (const auto& address : bypass) list += (list.empty() ? "\"" : ",\"") + address + "\"";
        fs::create_directories(machine_->data());
        write_file(machine_->data() / "kill_switch.json",
                   R"({"bypass_ips":[)" + list + R"(],"allow_split_tunnel":false,"tunnel_interface":"",)" +
                       R"("endpoint_ip":")" + kServer + R"(","endpoint_port":443,"boot_unix":)" +
                       std::to_string(now - since_boot) + "}");
    }
    std::string ping() const {
        return run(ipc_send_binary(), {machine_->pipe_socket().string(), R"({"version":1,"command":{"type":"Ping"}})"})
            .out;
    }

    static std::string decide(const std::string& remote, uint16_t port, const char* proto) {
        auto result = run(tools_dir() / "wfp", {"decide", "--layer", "connect-v4", "--remote", remote, "--port",
                                                std::to_string(port), "--proto", proto, "--interface", kPhysical});
        return result.out.substr(0, result.out.find('\n'));
    }
    // Dynamic and plain tables of ours in the kernel.
    static std::pair<int, int> tables() {
        const std::string listed = traffic::shell("nft list tables").out;
        std::pair<int, int> n{0, 0};
        for (const auto& line : lines_of(listed)) {
            if (line.find("corvane_d_") != std::string::npos) ++n.first;
            if (line.find("corvane_p_") != std::string::npos) ++n.second;
        }
        return n;
    }
    static std::string ruleset() { return traffic::shell("nft list ruleset").out; }

    static Outcome udp_to_host() { return traffic::udp(kHost, kEchoPort); }

    // What the transition set and the bridge let through, packets and
    // decisions alike.
    void expect_transition_blocking() {
        EXPECT_EQ(udp_to_host(), Outcome::dropped);
        EXPECT_EQ(decide(kHost, kEchoPort, "udp"), "block");
        EXPECT_EQ(traffic::tcp(kHost, kEchoPort, "Corvane: Block All IPv4 Out"), Outcome::dropped);
        EXPECT_EQ(decide(kHost, kEchoPort, "tcp"), "block");
        EXPECT_EQ(traffic::udp(kHost, kDnsPort), Outcome::dropped);
        EXPECT_EQ(decide(kHost, kDnsPort, "udp"), "block");
        EXPECT_EQ(traffic::tcp(kServer, kEchoPort), Outcome::answered);
        EXPECT_EQ(decide(kServer, kEchoPort, "tcp"), "permit");
    }

    std::string internet_;
    bool netns_made_ = false;
    std::unique_ptr<traffic::EchoServers> echo_;
    std::unique_ptr<TempMachine> machine_;
    std::unique_ptr<Background> service_;
    int runs_ = 0;
};

}  // namespace

TEST_F(KillSwitchTraffic, BlocksWhileConnectingAndAcrossAStopButNotAfterAKill) {
    save_kill_switch_for_this_boot();
    start();
    ASSERT_TRUE(logged("Kill switch re-armed after a service restart")) << read_file(err_file());
    EXPECT_EQ(tables(), std::make_pair(1, 0)) << ruleset();
    expect_transition_blocking();
    // The two public resolvers: rule set and decision only, never a packet.
    const std::string rules = ruleset();
    for (const char* resolver : {"1.1.1.1", "8.8.8.8"}) {
        bool found = false;
        for (const auto& line : lines_of(rules))
            found =
                found || (line.find(std::string("ip daddr ") + resolver + " ") != std::string::npos &&
                          line.find("udp dport 53") != std::string::npos && line.find("accept") != std::string::npos);
        EXPECT_TRUE(found) << resolver << "\n" << rules;
        EXPECT_EQ(decide(resolver, kDnsPort, "udp"), "permit");
    }

    // An orderly stop leaves the bridge, a plain table, in force.
    stop();
    ASSERT_TRUE(logged("Kill switch bridge armed")) << read_file(err_file());
    EXPECT_EQ(tables(), std::make_pair(0, 1)) << ruleset();
    expect_transition_blocking();

    // The next start re-arms before it removes the bridge.
    start();
    ASSERT_TRUE(logged("Kill switch bridge removed")) << read_file(err_file());
    EXPECT_EQ(tables(), std::make_pair(1, 0)) << ruleset();
    expect_transition_blocking();

    // Killed outright, the service takes its dynamic tables with it.
    kill_hard();
    EXPECT_TRUE(eventually([] { return tables() == std::make_pair(0, 0); })) << ruleset();
    EXPECT_EQ(udp_to_host(), Outcome::answered);
    EXPECT_EQ(decide(kHost, kEchoPort, "udp"), "permit");
}

// A saved list as long as a request frame holds re-arms in the start's
// usual time: the pipe answers and the set blocks, the last address let
// through.
TEST_F(KillSwitchTraffic, ALongSavedListStartsServingAndHolds) {
    constexpr uint32_t kFirst = 0x64400001;  // 100.64.0.1
    constexpr uint32_t kCount = 60000;
    std::vector<std::string> bypass;
    for (uint32_t a = kFirst; a < kFirst + kCount; ++a)
        bypass.push_back(std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
                         std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF));
    save_kill_switch_for_this_boot(bypass);
    start();
    ASSERT_TRUE(logged("Kill switch re-armed after a service restart")) << read_file(err_file());
    EXPECT_EQ(ping(), "{\"success\":true}\n");
    EXPECT_EQ(tables(), std::make_pair(1, 0));
    EXPECT_EQ(udp_to_host(), Outcome::dropped);
    EXPECT_EQ(traffic::tcp(kServer, kEchoPort), Outcome::answered);
    EXPECT_EQ(decide(bypass.back(), 443, "tcp"), "permit");
    EXPECT_EQ(decide(kHost, kEchoPort, "udp"), "block");
}

TEST_F(KillSwitchTraffic, UninstallLeavesNoTable) {
    save_kill_switch_for_this_boot();
    start();
    stop();
    ASSERT_EQ(tables(), std::make_pair(0, 1)) << ruleset();
    auto installed = run(service_binary(), {"--install"});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    auto removed = run(service_binary(), {"--uninstall"});
    EXPECT_EQ(removed.exit_code, 0) << removed.err;
    EXPECT_EQ(tables(), std::make_pair(0, 0)) << ruleset();
    EXPECT_EQ(udp_to_host(), Outcome::answered);
    EXPECT_EQ(decide(kHost, kEchoPort, "udp"), "permit");
}
