// The filtering model on real traffic. This process is "the machine", in a
// network namespace of its own with a link to an "internet" namespace and a
// WireGuard tunnel to a peer there; the filter sets are those the guards
// commit. Every packet goes to the test's own hosts (documentation ranges,
// inside these namespaces); flows to the public resolvers are only decided.
// Every case also asks `wfp decide` and expects the same answer.

#include "wfp_fixture.hpp"

#include "platform/ip_helper.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/traffic.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

extern char** environ;

namespace wfp_test {
namespace {

using namespace std::chrono_literals;
using namespace test_support::traffic;

const std::string kTool = std::string(CORVANE_BUILD_DIR) + "/bin/tools/wfp";
const std::filesystem::path kProbe = std::filesystem::path(CORVANE_BUILD_DIR) / "bin" / "test-tools" / "traffic_probe";

constexpr const char* kPhysical = "cvm0";
constexpr const char* kMachineV4 = "192.0.2.1";
constexpr const char* kGateway = "192.0.2.2";  // the internet side of the link, and the VPN server
constexpr const char* kGatewayV6 = "2001:db8:1::2";
constexpr const char* kHost = "203.0.113.10";  // a host of the internet namespace
constexpr const char* kTunnelPeer = "10.66.0.2";
constexpr uint16_t kEchoPort = 7007;
constexpr uint16_t kDnsPort = 53;
constexpr uint16_t kWireGuardPort = 51902;

constexpr const char* kBlockV4Out = "Corvane: Block All IPv4 Out";
constexpr const char* kBlockV6Out = "Corvane: Block All IPv6 Out";

constexpr pw::Guid kKillSwitchKey = pw::Guid::from_ascii("VDNZNPSKCorvane!");
constexpr pw::Guid kBridgeKey = pw::Guid::from_ascii("VDNZNPSKCorvane#");
constexpr pw::Guid kIpv6GuardKey = pw::Guid::from_ascii("VDNZP6RGIPv6GRD!");
constexpr pw::Guid kDnsGuardKey = pw::Guid::from_ascii("VDNZNDGSDNSGUARD");

// ---- the filter sets the guards commit ---------------------------------------

pw::Condition remote_v4(const char* ip, uint32_t mask = 0xFFFFFFFF) {
    in_addr a{};
    ::inet_pton(AF_INET, ip, &a);
    return {pw::fields::remote_address, pw::MatchType::equal, pw::ConditionValue::addr_mask(ntohl(a.s_addr), mask)};
}
pw::Condition remote_v6_loopback() {
    std::array<uint8_t, 16> one{};
    one[15] = 1;
    return {pw::fields::remote_address, pw::MatchType::equal, pw::ConditionValue::bytes16(one)};
}
pw::Condition interface_of(const std::string& alias) {
    auto luid = platform::ip_helper::convert_interface_alias_to_luid(alias);
    EXPECT_TRUE(luid.has_value()) << alias;
    return {pw::fields::local_interface, pw::MatchType::equal, pw::ConditionValue::u64(luid.value_or(0))};
}
pw::Condition udp_protocol() { return {pw::fields::protocol, pw::MatchType::equal, pw::ConditionValue::u8(17)}; }
pw::Condition port(uint16_t p) { return {pw::fields::remote_port, pw::MatchType::equal, pw::ConditionValue::u16(p)}; }

// Adds filters to one sublayer, with fixed keys from a counter when given
// one (the bridge's).
class SetBuilder {
public:
    SetBuilder(pw::Engine& engine, const pw::Guid& sublayer, uint32_t* bridge_counter = nullptr)
        : engine_(engine), sublayer_(sublayer), counter_(bridge_counter) {}

    void sublayer(const char* name, uint16_t weight) {
        EXPECT_EQ(engine_.sublayer_add({sublayer_, name, "", 0, weight}), pw::kSuccess);
    }
    void add(const std::string& name, const pw::Guid& layer, pw::Action action, std::optional<uint8_t> weight,
             std::vector<pw::Condition> conditions = {}) {
        pw::Filter f;
        if (counter_) {
            f.key = pw::Guid::from_ascii("VDNZNPTKBridg\0\0\0");
            f.key.bytes[14] = static_cast<uint8_t>(*counter_ >> 8);
            f.key.bytes[15] = static_cast<uint8_t>(*counter_);
            ++*counter_;
        }
        f.name = name;
        f.layer = layer;
        f.sublayer = sublayer_;
        f.weight = weight;
        f.conditions = std::move(conditions);
        f.action = action;
        EXPECT_EQ(engine_.filter_add(f), pw::kSuccess) << name;
    }
    void address_permit(const std::string& name, const char* ip, uint32_t mask = 0xFFFFFFFF) {
        add(name, pw::layers::connect_v4, pw::Action::permit, 14, {remote_v4(ip, mask)});
        add(name, pw::layers::accept_v4, pw::Action::permit, 14, {remote_v4(ip, mask)});
    }

private:
    pw::Engine& engine_;
    pw::Guid sublayer_;
    uint32_t* counter_;
};

struct KillSwitchSet {
    std::optional<std::string> tunnel;  // none: the transition (or bridge) form
    std::optional<const char*> server;
    std::vector<const char*> bypass;
};

// `app`: the split-tunnel program, when the set lets it out.
void add_kill_switch(SetBuilder& b, const KillSwitchSet& set,
                     const std::optional<std::filesystem::path>& app = std::nullopt) {
    b.sublayer("Corvane Kill Switch", 0xFFFF);
    if (set.tunnel) {
        b.add("Corvane: Permit VPN Tunnel Out", pw::layers::connect_v4, pw::Action::permit, 15,
              {interface_of(*set.tunnel)});
        b.add("Corvane: Permit VPN Tunnel In", pw::layers::accept_v4, pw::Action::permit, 15,
              {interface_of(*set.tunnel)});
    }
    b.address_permit("Corvane: Permit Loopback", "127.0.0.0", 0xFF000000);
    if (set.server) b.address_permit("Corvane: Permit VPN Server", *set.server);
    for (uint16_t p : {67, 68})
        b.add("Corvane: Permit DHCP " + std::to_string(p), pw::layers::connect_v4, pw::Action::permit, 14,
              {udp_protocol(), port(p)});
    if (!set.tunnel) {
        for (const char* resolver : {"1.1.1.1", "8.8.8.8"})
            b.add(std::string("Corvane: Permit DNS ") + resolver + " (transition)", pw::layers::connect_v4,
                  pw::Action::permit, 14, {udp_protocol(), port(kDnsPort), remote_v4(resolver)});
    }
    for (const char* ip : set.bypass) b.address_permit(std::string("Corvane: Permit Bypass ") + ip, ip);
    b.address_permit("Corvane: Permit LAN 10.x", "10.0.0.0", 0xFF000000);
    b.address_permit("Corvane: Permit LAN 172.16.x", "172.16.0.0", 0xFFF00000);
    b.address_permit("Corvane: Permit LAN 192.168.x", "192.168.0.0", 0xFFFF0000);
    b.address_permit("Corvane: Permit Link-Local", "169.254.0.0", 0xFFFF0000);
    b.add("Corvane: Permit IPv6 Loopback", pw::layers::connect_v6, pw::Action::permit, 15, {remote_v6_loopback()});
    b.add("Corvane: Permit IPv6 Loopback", pw::layers::accept_v6, pw::Action::permit, 15, {remote_v6_loopback()});
    if (app) {
        auto id = pw::app_id_from_file_name(app->string());
        ASSERT_TRUE(id.has_value()) << *app;
        const pw::Condition program{pw::fields::app_id, pw::MatchType::equal, pw::ConditionValue::byte_blob(*id)};
        const std::string name = "Corvane: Permit App " + app->filename().string();
        b.add(name, pw::layers::connect_v4, pw::Action::permit, 14, {program});
        b.add(name, pw::layers::accept_v4, pw::Action::permit, 14, {program});
    }
    b.add("Corvane: Block All IPv4 Out", pw::layers::connect_v4, pw::Action::block, std::nullopt);
    b.add("Corvane: Block All IPv4 In", pw::layers::accept_v4, pw::Action::block, std::nullopt);
    b.add("Corvane: Block All IPv6 Out", pw::layers::connect_v6, pw::Action::block, std::nullopt);
    b.add("Corvane: Block All IPv6 In", pw::layers::accept_v6, pw::Action::block, std::nullopt);
}

void add_ipv6_guard(SetBuilder& b) {
    b.sublayer("Corvane IPv6 Guard", 0xFFFE);
    b.add("Corvane: Permit IPv6 Loopback (Guard)", pw::layers::connect_v6, pw::Action::permit, 15,
          {remote_v6_loopback()});
    b.add("Corvane: Permit IPv6 Loopback (Guard)", pw::layers::accept_v6, pw::Action::permit, 15,
          {remote_v6_loopback()});
    b.add("Corvane: Block IPv6 Out (Guard)", pw::layers::connect_v6, pw::Action::block, std::nullopt);
    b.add("Corvane: Block IPv6 In (Guard)", pw::layers::accept_v6, pw::Action::block, std::nullopt);
}

void add_dns_guard(SetBuilder& b, const std::string& tunnel) {
    b.sublayer("Corvane: DNS Guard", 0xFFFD);
    b.add("Corvane: DNS Guard: permit tunnel", pw::layers::connect_v4, pw::Action::permit, 15, {interface_of(tunnel)});
    b.add("Corvane: DNS Guard: permit loopback", pw::layers::connect_v4, pw::Action::permit, 14,
          {remote_v4("127.0.0.0", 0xFF000000)});
    for (uint16_t p : {53, 853})
        b.add("Corvane: DNS Guard: block port " + std::to_string(p) + " outside the tunnel", pw::layers::connect_v4,
              pw::Action::block, 1, {port(p)});
}

// ---- the machine ---------------------------------------------------------------

// This process in a network namespace of its own, where commits act on the
// namespace's traffic only; it goes with the process or the next test's.
class OwnNamespace : public TempMachine {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        TempMachine::SetUp();
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        ASSERT_TRUE(run("ip link set lo up"));
    }

    static bool run(const std::string& command) {
        auto o = shell(command);
        EXPECT_EQ(o.status, 0) << command << ": " << o.out;
        return o.status == 0;
    }
    static std::string ruleset() { return shell("nft list ruleset").out; }
    static size_t corvane_tables() {
        const std::string tables = shell("nft list tables").out;
        size_t n = 0;
        for (size_t at = tables.find("corvane_"); at != std::string::npos; at = tables.find("corvane_", at + 1)) ++n;
        return n;
    }
};

class TrafficMachine : public OwnNamespace {
protected:
    void SetUp() override {
        OwnNamespace::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        static int runs = 0;
        const std::string tag = std::to_string(::getpid() % 100000) + "x" + std::to_string(++runs);
        internet_ = "cvnft" + tag;
        tunnel_ = "cvw" + tag;
        peer_tunnel_ = "cvp" + tag;
        // Orphans of a killed child come back here to be reaped.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        ASSERT_TRUE(run("ip netns add " + internet_));
        netns_made_ = true;
        const std::string in = "ip -n " + internet_ + " ";
        ASSERT_TRUE(run(in + "link set lo up"));
        ASSERT_TRUE(run(std::string("ip link add ") + kPhysical + " type veth peer name cvi0 netns " + internet_));
        ASSERT_TRUE(run(std::string("ip addr add ") + kMachineV4 + "/24 dev " + kPhysical));
        ASSERT_TRUE(run(std::string("ip -6 addr add 2001:db8:1::1/64 nodad dev ") + kPhysical));
        ASSERT_TRUE(run(std::string("ip link set ") + kPhysical + " up"));
        ASSERT_TRUE(run(in + "addr add " + kGateway + "/24 dev cvi0"));
        ASSERT_TRUE(run(in + "-6 addr add " + kGatewayV6 + "/64 nodad dev cvi0"));
        ASSERT_TRUE(run(in + "link set cvi0 up"));
        ASSERT_TRUE(run(in + "addr add " + kHost + "/32 dev lo"));
        ASSERT_TRUE(run(std::string("ip route add default via ") + kGateway));
        start_tunnel();

        echo_machine_ = std::make_unique<EchoServers>("", std::vector<uint16_t>{kEchoPort},
                                                      std::vector<std::string>{"127.0.0.1", "::1"});
        echo_internet_ =
            std::make_unique<EchoServers>("/run/netns/" + internet_, std::vector<uint16_t>{kEchoPort, kDnsPort},
                                          std::vector<std::string>{kHost, kGateway, kTunnelPeer, kGatewayV6});
        ASSERT_TRUE(echo_machine_->ready() && echo_internet_->ready());
        // Nothing is filtered yet: every path works.
        ASSERT_EQ(tcp(kHost, kEchoPort), Outcome::answered);
        ASSERT_EQ(udp(kTunnelPeer, kEchoPort), Outcome::answered);
        ASSERT_EQ(tcp(kGatewayV6, kEchoPort), Outcome::answered);
    }

    void TearDown() override {
        echo_machine_.reset();
        echo_internet_.reset();
        for (pid_t pid : wireguard_) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        if (netns_made_) (void)run("ip netns del " + internet_);
        OwnNamespace::TearDown();
    }

    // wireguard-go on both ends, the peer in the internet namespace.
    void start_tunnel() {
        const auto keys = root_ / "keys";
        std::filesystem::create_directories(keys);
        for (const char* side : {"machine", "peer"}) {
            ASSERT_TRUE(run("umask 077; wg genkey > " + (keys / side).string() + " && wg pubkey < " +
                            (keys / side).string() + " > " + (keys / side).string() + ".pub"));
        }
        auto pub = [&](const char* side) {
            std::ifstream in(keys / (std::string(side) + ".pub"));
            std::string k;
            std::getline(in, k);
            return k;
        };
        spawn_wireguard({"/usr/bin/wireguard-go", "-f", tunnel_});
        spawn_wireguard({"/bin/ip", "netns", "exec", internet_, "/usr/bin/wireguard-go", "-f", peer_tunnel_});
        for (const auto& name : {tunnel_, peer_tunnel_})
            ASSERT_TRUE(wait_until([&] { return std::filesystem::exists("/var/run/wireguard/" + name + ".sock"); }))
                << name;
        const std::string in = "ip netns exec " + internet_ + " ";
        ASSERT_TRUE(run("wg set " + tunnel_ + " private-key " + (keys / "machine").string() + " peer " + pub("peer") +
                        " endpoint " + kGateway + ":" + std::to_string(kWireGuardPort) + " allowed-ips 0.0.0.0/0"));
        ASSERT_TRUE(run("ip addr add 10.66.0.1/24 dev " + tunnel_ + " && ip link set " + tunnel_ + " up"));
        ASSERT_TRUE(run(in + "wg set " + peer_tunnel_ + " private-key " + (keys / "peer").string() + " listen-port " +
                        std::to_string(kWireGuardPort) + " peer " + pub("machine") + " allowed-ips 10.66.0.1/32"));
        ASSERT_TRUE(run("ip -n " + internet_ + " addr add " + kTunnelPeer + "/24 dev " + peer_tunnel_ + " && ip -n " +
                        internet_ + " link set " + peer_tunnel_ + " up"));
    }

    void spawn_wireguard(std::vector<std::string> argv) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(rc, 0) << argv[0];
        wireguard_.push_back(pid);
    }

    // Sends the host's traffic through the tunnel instead of the link.
    void route_host_through_tunnel() { ASSERT_TRUE(run(std::string("ip route add ") + kHost + "/32 dev " + tunnel_)); }

    static std::string decide(const std::string& args) {
        auto o = shell(kTool + " decide " + args);
        return o.out.substr(0, o.out.find('\n'));
    }
    static std::string decide_v4(const std::string& remote, uint16_t p, const char* proto, const std::string& via) {
        return decide("--layer connect-v4 --remote " + remote + " --port " + std::to_string(p) + " --proto " + proto +
                      " --interface " + via);
    }
    // Whether one rule of the kernel's rule set holds all these parts.
    static bool has_rule(const std::vector<std::string>& parts) {
        std::istringstream lines(ruleset());
        for (std::string line; std::getline(lines, line);) {
            if (std::all_of(parts.begin(), parts.end(),
                            [&](const std::string& p) { return line.find(p) != std::string::npos; }))
                return true;
        }
        return false;
    }
    std::string internet_, tunnel_, peer_tunnel_;
    bool netns_made_ = false;
    std::vector<pid_t> wireguard_;
    std::unique_ptr<EchoServers> echo_machine_, echo_internet_;
};

pw::Engine open_engine(uint32_t flags) {
    auto e = pw::Engine::open({flags, 0});
    EXPECT_TRUE(e.has_value());
    return std::move(*e);
}

// Another dynamic session's table renders differently at a commit than at
// the transaction's first change when the world moved meanwhile (here an
// interface it names came into being): that is no change of its objects,
// and the commit goes through. A change of its objects is still refused.
TEST_F(OwnNamespace, AnotherSessionsInterfaceAppearingDuringATransactionLeavesItsCommitAlone) {
    constexpr unsigned kLaterIndex = 77;
    auto b = open_engine(pw::kSessionFlagDynamic);
    ASSERT_EQ(b.sublayer_add({kDnsGuardKey, "B", "", 0, 0x100}), pw::kSuccess);
    pw::Filter on_later;
    on_later.key = pw::Guid::from_ascii("TESTFILTERLATER1");
    on_later.name = "permit the interface made later";
    on_later.layer = pw::layers::connect_v4;
    on_later.sublayer = kDnsGuardKey;
    on_later.weight = 15;
    on_later.conditions = {{pw::fields::local_interface, pw::MatchType::equal,
                            pw::ConditionValue::u64(platform::ip_helper::luid_from_index(kLaterIndex))}};
    on_later.action = pw::Action::permit;
    ASSERT_EQ(b.filter_add(on_later), pw::kSuccess);
    ASSERT_EQ(corvane_tables(), 1u) << ruleset();

    auto a = open_engine(pw::kSessionFlagDynamic);
    ASSERT_EQ(a.transaction_begin(), pw::kSuccess);
    ASSERT_EQ(a.sublayer_add({kKillSwitchKey, "A", "", 0, 0x200}), pw::kSuccess);
    ASSERT_TRUE(run("ip link add cvlater index " + std::to_string(kLaterIndex) + " type veth peer name cvlaterp"));
    EXPECT_EQ(a.transaction_commit(), pw::kSuccess);
    EXPECT_EQ(corvane_tables(), 2u) << ruleset();
    EXPECT_EQ(snap().sublayers.size(), 2u);

    ASSERT_EQ(a.transaction_begin(), pw::kSuccess);
    ASSERT_EQ(a.filter_delete_by_key(on_later.key), pw::kSuccess);
    EXPECT_EQ(a.transaction_commit(), pw::kErrorAccessDenied);
    ASSERT_EQ(a.transaction_abort(), pw::kSuccess);
    EXPECT_EQ(snap().filters.size(), 1u);
    EXPECT_EQ(corvane_tables(), 2u) << ruleset();
}

// The plain tables in force, by name.
std::vector<std::string> plain_tables() {
    std::vector<std::string> names;
    std::istringstream lines(shell("nft list tables inet").out);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("table inet corvane_p_")) names.push_back(line.substr(std::string("table inet ").size()));
    return names;
}

// A table as listed, without its counters.
std::string table_rules(const std::string& name) {
    std::string text = shell("nft list table inet " + name).out;
    for (size_t at = text.find(" packets "); at != std::string::npos; at = text.find(" packets ", at)) {
        const size_t end = text.find(" bytes ", at);
        const size_t after = end == std::string::npos ? end : text.find_first_not_of("0123456789", end + 7);
        text.erase(at, after == std::string::npos ? std::string::npos : after - at);
    }
    return text;
}

class Reports {
public:
    Reports() {
        pw::set_report_sink([this](std::string_view text) { lines_.emplace_back(text); });
    }
    ~Reports() { pw::set_report_sink(nullptr); }
    // Whether one report names all of these.
    bool any(const std::vector<std::string>& parts) const {
        return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) {
            return std::all_of(parts.begin(), parts.end(),
                               [&](const std::string& p) { return line.find(p) != std::string::npos; });
        });
    }
    std::string all() const {
        std::string out;
        for (const auto& l : lines_) out += l + "\n";
        return out;
    }

private:
    std::vector<std::string> lines_;
};

// A process that ends between a commit's batch and its save leaves the
// kernel ahead of the record. The next transaction, even one that changes
// nothing, brings the two together again: a table no record stands for
// goes (its commit never took effect), and a recorded one the kernel lost
// comes back.
TEST_F(OwnNamespace, TheNextTransactionMendsWhatACommitCutShortLeftInTheKernel) {
    Reports reports;
    const auto state = root_ / "wfp" / "state.json";
    {
        auto plain = open_engine(0);
        ASSERT_EQ(plain.sublayer_add({kBridgeKey, "recorded", "", 0, 1}), pw::kSuccess);
    }
    const auto recorded = plain_tables();
    ASSERT_EQ(recorded.size(), 1u);
    const std::string record = test_support::read_file(state);
    {
        auto plain = open_engine(0);
        ASSERT_EQ(plain.sublayer_add({kIpv6GuardKey, "cut short", "", 0, 1}), pw::kSuccess);
    }
    // The second commit reached the kernel, not the file.
    { std::ofstream(state, std::ios::binary | std::ios::trunc) << record; }
    auto in_force = plain_tables();
    ASSERT_EQ(in_force.size(), 2u);
    const std::string cut_short = in_force[0] == recorded[0] ? in_force[1] : in_force[0];
    ASSERT_TRUE(run("nft delete table inet " + recorded[0]));

    auto e = open_engine(pw::kSessionFlagDynamic);
    ASSERT_EQ(e.transaction_begin(), pw::kSuccess);
    EXPECT_EQ(e.transaction_commit(), pw::kSuccess);
    EXPECT_EQ(plain_tables(), recorded) << ruleset();
    EXPECT_TRUE(reports.any({cut_short, "removed"})) << reports.all();
    EXPECT_EQ(snap().sublayers.size(), 1u);
}

// The bridge's block stays in force while the service is stopped. Should
// its record be set aside, the next transaction neither lifts the block nor
// loses it: the table stays as the kernel holds it, the model knows the
// sublayer its chains name, and deleting that sublayer (as the service's
// start does with the bridge) lifts it.
TEST_F(OwnNamespace, ABlockWhoseRecordIsSetAsideStaysInForceUntilItsSublayerIsDeleted) {
    Reports reports;
    constexpr uint32_t kFilters = 20;  // the bridge set without a known server
    {
        auto bridge = open_engine(0);
        uint32_t counter = 0;
        SetBuilder b(bridge, kBridgeKey, &counter);
        ASSERT_EQ(bridge.transaction_begin(), pw::kSuccess);
        add_kill_switch(b, {std::nullopt, std::nullopt, {}});
        ASSERT_EQ(bridge.transaction_commit(), pw::kSuccess);
        ASSERT_EQ(counter, kFilters);
    }
    const auto in_force = plain_tables();
    ASSERT_EQ(in_force.size(), 1u);
    const std::string rules = table_rules(in_force[0]);
    { std::ofstream(root_ / "wfp" / "state.json", std::ios::binary | std::ios::trunc) << "{\"boot_id\": 7"; }
    // A table of ours that names no sublayer holds no block: it goes with the next commit.
    const std::string stray = "corvane_p_5a5a5a5a5a5a5a5a";
    ASSERT_TRUE(run("nft add table inet " + stray));

    auto guard = open_engine(pw::kSessionFlagDynamic);
    SetBuilder g(guard, kIpv6GuardKey);
    ASSERT_EQ(guard.transaction_begin(), pw::kSuccess);
    add_ipv6_guard(g);
    EXPECT_EQ(guard.transaction_commit(), pw::kSuccess);
    EXPECT_EQ(plain_tables(), in_force) << ruleset();
    EXPECT_EQ(table_rules(in_force[0]), rules);
    EXPECT_TRUE(reports.any({stray, "removed"})) << reports.all();
    EXPECT_TRUE(reports.any({"could not be read", "state.json.unreadable-"})) << reports.all();
    EXPECT_TRUE(reports.any({in_force[0], "kept", kBridgeKey.text()})) << reports.all();

    // Later transactions, on a whole record again, keep it too.
    auto plain = open_engine(0);
    ASSERT_EQ(plain.transaction_begin(), pw::kSuccess);
    EXPECT_EQ(plain.transaction_commit(), pw::kSuccess);
    EXPECT_EQ(table_rules(in_force[0]), rules);
    EXPECT_EQ(plain.sublayer_add({kBridgeKey, "again", "", 0, 1}), pw::kAlreadyExists);
    pw::Filter into;
    into.name = "into the kept table";
    into.layer = pw::layers::connect_v4;
    into.sublayer = kBridgeKey;
    EXPECT_EQ(plain.filter_add(into), pw::kErrorAccessDenied);
    EXPECT_EQ(table_rules(in_force[0]), rules);

    // The bridge's removal: its filters are unknown, its sublayer is not.
    ASSERT_EQ(plain.transaction_begin(), pw::kSuccess);
    EXPECT_EQ(plain.filter_delete_by_key(pw::Guid::from_ascii("VDNZNPTKBridg\0\0\0")), pw::kFilterNotFound);
    EXPECT_EQ(plain.sublayer_delete_by_key(kBridgeKey), pw::kSuccess);
    EXPECT_EQ(plain.transaction_commit(), pw::kSuccess);
    EXPECT_TRUE(plain_tables().empty()) << ruleset();
    EXPECT_EQ(corvane_tables(), 1u) << "the guard's own table stays";
}

// Only a table whose name has the shape of a plain session's is taken for
// one of ours: another that merely begins the same way is no leftover of a
// commit and no block of ours, and stays, beside a whole record as beside
// one set aside.
TEST_F(OwnNamespace, ATableOfAnotherShapeIsNeverTakenForOurs) {
    const std::vector<std::string> others = {
        "corvane_p_stray",
        "corvane_p_",
        "corvane_p_0123456789ABCDEF",
        "corvane_p_0123456789abcdef_old",
        "corvane_p_0123456789abcdef0123456789abcdef0",  // longer than an id
    };
    for (const auto& name : others) ASSERT_TRUE(run("nft add table inet " + name));
    {
        auto plain = open_engine(0);
        ASSERT_EQ(plain.sublayer_add({kBridgeKey, "recorded", "", 0, 1}), pw::kSuccess);
    }
    for (const bool whole : {true, false}) {
        if (!whole) std::ofstream(root_ / "wfp" / "state.json", std::ios::binary | std::ios::trunc) << "{";
        auto e = open_engine(pw::kSessionFlagDynamic);
        ASSERT_EQ(e.transaction_begin(), pw::kSuccess);
        EXPECT_EQ(e.transaction_commit(), pw::kSuccess);
        const std::string tables = shell("nft list tables inet").out;
        for (const auto& name : others)
            EXPECT_NE(tables.find("table inet " + name + "\n"), std::string::npos)
                << (whole ? "whole record: " : "record set aside: ") << name << "\n"
                << tables;
    }
    EXPECT_EQ(plain_tables().size(), 1u + others.size()) << "the recorded table stays too";
}

TEST_F(TrafficMachine, KillSwitchDropsThePhysicalLinkAndPassesTheTunnel) {
    auto engine = open_engine(pw::kSessionFlagDynamic);
    SetBuilder b(engine, kKillSwitchKey);
    ASSERT_EQ(engine.transaction_begin(), pw::kSuccess);
    add_kill_switch(b, {tunnel_, kGateway, {}});
    ASSERT_EQ(engine.transaction_commit(), pw::kSuccess);
    EXPECT_EQ(corvane_tables(), 1u) << ruleset();

    // On the physical link only the server (the tunnel's own packets) passes.
    EXPECT_EQ(tcp(kHost, kEchoPort, kBlockV4Out), Outcome::dropped);
    EXPECT_EQ(udp(kHost, kEchoPort), Outcome::dropped);
    EXPECT_EQ(decide_v4(kHost, kEchoPort, "tcp", kPhysical), "block");
    EXPECT_EQ(decide_v4(kHost, kEchoPort, "udp", kPhysical), "block");
    EXPECT_EQ(tcp(kGateway, kEchoPort), Outcome::answered);
    EXPECT_EQ(decide_v4(kGateway, kEchoPort, "tcp", kPhysical), "permit");
    EXPECT_EQ(tcp("127.0.0.1", kEchoPort), Outcome::answered);
    EXPECT_EQ(decide_v4("127.0.0.1", kEchoPort, "tcp", "lo"), "permit");

    route_host_through_tunnel();
    EXPECT_EQ(tcp(kHost, kEchoPort), Outcome::answered);
    EXPECT_EQ(udp(kHost, kEchoPort), Outcome::answered);
    EXPECT_EQ(decide_v4(kHost, kEchoPort, "tcp", tunnel_), "permit");
    EXPECT_EQ(decide_v4(kHost, kEchoPort, "udp", tunnel_), "permit");
    // A connection from the internet to the machine is dropped as it comes in.
    {
        const uint64_t before = counted("Corvane: Block All IPv4 In");
        HeldChild caller([&] {
            int ns = ::open(("/run/netns/" + internet_).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return false;
            const Address to = address(kMachineV4, kEchoPort);
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            // From the host, not from the server, which the kill switch lets in.
            const Address from = address(kHost, 0);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&from.storage), from.size) != 0) return false;
            return ::connect(fd, reinterpret_cast<const sockaddr*>(&to.storage), to.size) != 0 && errno == EINPROGRESS;
        });
        ASSERT_TRUE(caller.ready());
        EXPECT_TRUE(wait_until([&] { return counted("Corvane: Block All IPv4 In") > before; })) << ruleset();
    }
    EXPECT_EQ(decide("--layer accept-v4 --remote " + std::string(kGateway) + " --interface " + kPhysical), "permit");
    EXPECT_EQ(decide("--layer accept-v4 --remote " + std::string(kHost) + " --interface " + kPhysical), "block");

    // IPv6 has no tunnel: all of it but loopback stays blocked.
    EXPECT_EQ(tcp(kGatewayV6, kEchoPort, kBlockV6Out), Outcome::dropped);
    EXPECT_EQ(decide("--layer connect-v6 --remote " + std::string(kGatewayV6)), "block");

    // Closing the session lifts it all at once.
    ASSERT_EQ(engine.close(), pw::kSuccess);
    EXPECT_EQ(corvane_tables(), 0u) << ruleset();
    EXPECT_EQ(tcp(kGatewayV6, kEchoPort), Outcome::answered);
    EXPECT_EQ(decide("--layer connect-v6 --remote " + std::string(kGatewayV6)), "permit");
}

TEST_F(TrafficMachine, DnsGuardDropsDnsOutsideTheTunnel) {
    auto engine = open_engine(pw::kSessionFlagDynamic);
    SetBuilder b(engine, kDnsGuardKey);
    ASSERT_EQ(engine.transaction_begin(), pw::kSuccess);
    add_dns_guard(b, tunnel_);
    ASSERT_EQ(engine.transaction_commit(), pw::kSuccess);

    for (const char* proto : {"udp", "tcp"}) {
        SCOPED_TRACE(proto);
        const bool is_udp = std::string(proto) == "udp";
        EXPECT_EQ(is_udp ? udp(kHost, kDnsPort)
                         : tcp(kHost, kDnsPort, "Corvane: DNS Guard: block port 53 outside the tunnel"),
                  Outcome::dropped);
        EXPECT_EQ(decide_v4(kHost, kDnsPort, proto, kPhysical), "block");
        // Other ports on the link are not the guard's business.
        EXPECT_EQ(is_udp ? udp(kHost, kEchoPort) : tcp(kHost, kEchoPort), Outcome::answered);
        EXPECT_EQ(decide_v4(kHost, kEchoPort, proto, kPhysical), "permit");
    }
    route_host_through_tunnel();
    EXPECT_EQ(udp(kHost, kDnsPort), Outcome::answered);
    EXPECT_EQ(tcp(kHost, kDnsPort), Outcome::answered);
    EXPECT_EQ(decide_v4(kHost, kDnsPort, "udp", tunnel_), "permit");
    EXPECT_EQ(decide_v4(kHost, kDnsPort, "tcp", tunnel_), "permit");
}

TEST_F(TrafficMachine, Ipv6GuardLetsOnlyLoopbackThrough) {
    auto engine = open_engine(pw::kSessionFlagDynamic);
    SetBuilder b(engine, kIpv6GuardKey);
    ASSERT_EQ(engine.transaction_begin(), pw::kSuccess);
    add_ipv6_guard(b);
    ASSERT_EQ(engine.transaction_commit(), pw::kSuccess);

    EXPECT_EQ(tcp(kGatewayV6, kEchoPort, "Corvane: Block IPv6 Out (Guard)"), Outcome::dropped);
    EXPECT_EQ(udp(kGatewayV6, kEchoPort), Outcome::dropped);
    EXPECT_EQ(decide("--layer connect-v6 --remote " + std::string(kGatewayV6) + " --port 7007 --proto tcp"), "block");
    EXPECT_EQ(decide("--layer accept-v6 --remote " + std::string(kGatewayV6)), "block");
    EXPECT_EQ(tcp("::1", kEchoPort), Outcome::answered);
    EXPECT_EQ(udp("::1", kEchoPort), Outcome::answered);
    EXPECT_EQ(decide("--layer connect-v6 --remote ::1"), "permit");
    EXPECT_EQ(decide("--layer accept-v6 --remote ::1"), "permit");
    // IPv4 is untouched.
    EXPECT_EQ(tcp(kHost, kEchoPort), Outcome::answered);
    EXPECT_EQ(decide_v4(kHost, kEchoPort, "tcp", kPhysical), "permit");
}

TEST_F(TrafficMachine, TransitionSetKeepsTheServerAndOnlyTheTwoResolvers) {
    auto engine = open_engine(pw::kSessionFlagDynamic);
    SetBuilder b(engine, kKillSwitchKey);
    ASSERT_EQ(engine.transaction_begin(), pw::kSuccess);
    add_kill_switch(b, {std::nullopt, kGateway, {"198.51.100.20"}});
    ASSERT_EQ(engine.transaction_commit(), pw::kSuccess);

    // DNS to any other server is dropped, whichever path it takes.
    EXPECT_EQ(udp(kHost, kDnsPort), Outcome::dropped);
    EXPECT_EQ(decide_v4(kHost, kDnsPort, "udp", kPhysical), "block");
    route_host_through_tunnel();
    EXPECT_EQ(udp(kHost, kDnsPort), Outcome::dropped);
    EXPECT_EQ(decide_v4(kHost, kDnsPort, "udp", tunnel_), "block");
    EXPECT_EQ(udp(kGateway, kEchoPort), Outcome::answered);
    EXPECT_EQ(decide_v4(kGateway, kEchoPort, "udp", kPhysical), "permit");

    // The public resolvers: the rule set and the decision only, no packet.
    for (const char* resolver : {"1.1.1.1", "8.8.8.8"}) {
        EXPECT_TRUE(has_rule({std::string("ip daddr ") + resolver + " ", "udp dport 53", "accept"})) << ruleset();
        EXPECT_EQ(decide_v4(resolver, kDnsPort, "udp", kPhysical), "permit");
        EXPECT_EQ(decide_v4(resolver, kDnsPort, "tcp", kPhysical), "block");
    }
    EXPECT_TRUE(has_rule({"ip daddr 198.51.100.20 ", "accept"})) << ruleset();
    EXPECT_EQ(decide_v4("198.51.100.20", 443, "tcp", kPhysical), "permit");
}

// The bridge as the service arms it at a stop, from a process that then ends
// normally: its plain table stays; the removal an uninstall makes leaves none.
TEST_F(TrafficMachine, BridgeOutlivesItsProcessAndItsRemovalLeavesNoTable) {
    constexpr uint32_t kFilters = 20;  // the bridge set without a known server
    pid_t pid = test_support::fork_alone();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto engine = pw::Engine::open({0, 0});
        if (!engine || engine->transaction_begin() != pw::kSuccess) ::_exit(1);
        uint32_t counter = 0;
        SetBuilder b(*engine, kBridgeKey, &counter);
        add_kill_switch(b, {std::nullopt, std::nullopt, {}});
        ::_exit(counter == kFilters && engine->transaction_commit() == pw::kSuccess && engine->close() == pw::kSuccess
                    ? 0
                    : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(corvane_tables(), 1u) << ruleset();
    EXPECT_EQ(tcp(kHost, kEchoPort, kBlockV4Out), Outcome::dropped);
    EXPECT_EQ(udp(kHost, kDnsPort), Outcome::dropped);
    EXPECT_EQ(decide_v4(kHost, kEchoPort, "tcp", kPhysical), "block");
    EXPECT_EQ(decide_v4(kHost, kDnsPort, "udp", kPhysical), "block");

    auto remover = open_engine(0);
    ASSERT_EQ(remover.transaction_begin(), pw::kSuccess);
    for (uint32_t i = 0; i < kFilters; ++i) {
        pw::Guid key = pw::Guid::from_ascii("VDNZNPTKBridg\0\0\0");
        key.bytes[15] = static_cast<uint8_t>(i);
        ASSERT_EQ(remover.filter_delete_by_key(key), pw::kSuccess) << i;
    }
    ASSERT_EQ(remover.sublayer_delete_by_key(kBridgeKey), pw::kSuccess);
    ASSERT_EQ(remover.transaction_commit(), pw::kSuccess);
    EXPECT_EQ(corvane_tables(), 0u) << ruleset();
    EXPECT_EQ(tcp(kHost, kEchoPort), Outcome::answered);
    EXPECT_EQ(decide_v4(kHost, kEchoPort, "tcp", kPhysical), "permit");
}

// A process killed outright takes its dynamic tables with it, even while a
// program it started lives on.
TEST_F(TrafficMachine, DynamicTablesDieWithAKilledProcess) {
    const auto grandchild_file = root_ / "grandchild";
    HeldChild holder([&] {
        auto engine = new pw::Engine(open_engine(pw::kSessionFlagDynamic));  // held until the kill
        SetBuilder b(*engine, kKillSwitchKey);
        if (engine->transaction_begin() != pw::kSuccess) return false;
        add_kill_switch(b, {tunnel_, kGateway, {}});
        if (engine->transaction_commit() != pw::kSuccess) return false;
        SetBuilder g(*engine, kIpv6GuardKey);
        add_ipv6_guard(g);
        char sleep_path[] = "/bin/sleep", forever[] = "1000";
        char* argv[] = {sleep_path, forever, nullptr};
        pid_t child = -1;
        if (::posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ) != 0) return false;
        std::ofstream(grandchild_file) << child;
        return true;
    });
    ASSERT_TRUE(holder.ready());
    pid_t grandchild = -1;
    std::ifstream(grandchild_file) >> grandchild;
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(corvane_tables(), 1u) << ruleset();
    EXPECT_EQ(tcp(kHost, kEchoPort, kBlockV4Out), Outcome::dropped);
    EXPECT_EQ(decide_v4(kHost, kEchoPort, "tcp", kPhysical), "block");

    holder.kill();
    EXPECT_TRUE(wait_until([] { return corvane_tables() == 0; })) << ruleset();
    EXPECT_EQ(::kill(grandchild, 0), 0) << "the program the killed process started still runs";
    EXPECT_EQ(tcp(kHost, kEchoPort), Outcome::answered);
    EXPECT_EQ(tcp(kGatewayV6, kEchoPort), Outcome::answered);
    EXPECT_EQ(decide_v4(kHost, kEchoPort, "tcp", kPhysical), "permit");
    ::kill(grandchild, SIGKILL);
    ::waitpid(grandchild, nullptr, 0);
}

// A traffic probe started as the service starts an engine: it makes the
// exchanges it is asked for from its own sockets.
class Probe {
public:
    Probe(const std::filesystem::path& program, bool in_group) {
        platform::process::SpawnOptions o;
        o.program = program;
        o.stdin_stream = platform::process::Stdio::pipe();
        o.stdout_stream = platform::process::Stdio::pipe();
        o.app_id_group = in_group;
        auto started = platform::process::spawn(o);
        EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().text);
        if (!started) return;
        child_.emplace(std::move(*started));
        in_ = child_->take_stdin();
        out_ = child_->take_stdout();
    }
    ~Probe() { (void)finish(); }

    // One exchange: "udp IP PORT" or "tcp IP PORT [DROP RULE]".
    std::string ask(const std::string& line) {
        const std::string request = line + "\n";
        if (!in_ || ::write(in_.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size()))
            return "not asked";
        std::string answer;
        char c = 0;
        while (answer.size() < 64) {
            auto n = platform::process::read_some(out_, std::span<char>(&c, 1));
            if (!n || *n == 0 || c == '\n') break;
            answer += c;
        }
        return answer;
    }
    // Where it runs in the v2 hierarchy, as /proc shows it.
    std::string group() const {
        std::ifstream in("/proc/" + std::to_string(child_->pid()) + "/cgroup");
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("0::")) return line.substr(3);
        return "";
    }
    platform::process::Child* child() { return child_ ? &*child_ : nullptr; }
    // Ends it at the end of its input and waits for it.
    std::optional<uint32_t> finish() {
        in_.reset();
        if (!child_) return std::nullopt;
        auto code = child_->wait();
        child_.reset();
        return code ? std::optional<uint32_t>(*code) : std::nullopt;
    }

private:
    std::optional<platform::process::Child> child_;
    platform::process::UniqueFd in_, out_;
};

std::filesystem::path cgroup2_mount() {
    auto o = shell("findmnt -n -t cgroup2 -o TARGET");
    return o.out.substr(0, o.out.find('\n'));
}

// The split-tunnel permit names a program; on real traffic it is the
// control group that program was started in.
TEST_F(TrafficMachine, SplitTunnelPermitPassesOnlyTheProgramStartedInItsGroup) {
    const std::filesystem::path mount = cgroup2_mount();
    if (mount.empty()) GTEST_SKIP() << "no cgroup v2 hierarchy";
    const auto sing_box = root_ / "sing-box";
    std::filesystem::copy_file(kProbe, sing_box);
    Probe engine(sing_box, true);
    ASSERT_NE(engine.child(), nullptr);
    ASSERT_TRUE(engine.child()->in_app_id_group());
    const std::string group = engine.group();
    ASSERT_TRUE(group.starts_with("/corvane-app-")) << group;
    ASSERT_TRUE(std::filesystem::is_directory(mount / group.substr(1)));
    Probe other(kProbe, false);
    ASSERT_NE(other.child(), nullptr);
    EXPECT_EQ(other.group(), "/");

    auto session = open_engine(pw::kSessionFlagDynamic);
    SetBuilder b(session, kKillSwitchKey);
    ASSERT_EQ(session.transaction_begin(), pw::kSuccess);
    add_kill_switch(b, {tunnel_, kGateway, {}}, sing_box);
    ASSERT_EQ(session.transaction_commit(), pw::kSuccess);
    EXPECT_TRUE(has_rule({"socket cgroupv2 level", group.substr(1), "accept", "Permit App sing-box"})) << ruleset();

    const std::string host = std::string(kHost) + " " + std::to_string(kEchoPort);
    struct Case {
        Probe* probe;
        std::filesystem::path program;
        const char* outcome;
        const char* verdict;
    };
    for (const Case& c : {Case{&engine, sing_box, "answered", "permit"}, Case{&other, kProbe, "dropped", "block"}}) {
        SCOPED_TRACE(c.program.string());
        EXPECT_EQ(c.probe->ask("udp " + host), c.outcome);
        EXPECT_EQ(c.probe->ask("tcp " + host + " " + kBlockV4Out), c.outcome);
        for (const char* proto : {"udp", "tcp"})
            EXPECT_EQ(decide("--layer connect-v4 --remote " + std::string(kHost) + " --port 7007 --proto " + proto +
                             " --interface " + kPhysical + " --app " + c.program.string()),
                      c.verdict);
    }
    EXPECT_EQ(decide("--layer accept-v4 --remote " + std::string(kHost) + " --interface " + kPhysical + " --app " +
                     sing_box.string()),
              "permit");

    // The group goes with the process; the rule then matches nothing.
    EXPECT_EQ(engine.finish(), 0u);
    EXPECT_FALSE(std::filesystem::exists(mount / group.substr(1)));
    EXPECT_EQ(other.finish(), 0u);
}

}  // namespace
}  // namespace wfp_test
