// A real WireGuard tunnel through the pipe: the service in console mode in
// this test's network namespace, a wireguard-go peer in a second namespace
// behind the service side's default gateway. Each side gets a private
// mount of the control-socket folder, so the two wireguard-go instances
// and anything else on the machine never see each other's sockets.

#include "support/machine.hpp"
#include "support/peer_namespace.hpp"
#include "support/traffic.hpp"
#include "support/wireguard_peer.hpp"

#include "platform/process.hpp"

#include <sched.h>

#include <gtest/gtest.h>

#include <iterator>
#include <sstream>

#include <functional>

namespace {

using namespace test_support;

// Bounds, not pauses.
constexpr auto kStartLimit = 30s;
constexpr auto kStopLimit = 60s;
// Longer than the 85000 ms that request() passes to the sending tool, so the tool's own timeout
// runs out first and its error text can still reach the failing check.
constexpr auto kAnswerLimit = 90s;
constexpr auto kLossLimit = 30s;
// Addresses inside the namespaces only: the service side, its gateway (the
// peer side), the peer's endpoint behind that gateway, and the tunnel.
constexpr const char* kServiceSide = PeerNamespace::kMachineSide;
constexpr const char* kGateway = PeerNamespace::kGateway;
constexpr const char* kPeerEndpoint = "198.51.100.1";
constexpr const char* kTunnelPeer = "10.99.0.1";
constexpr const char* kTunnelSelf = "10.99.0.2";
constexpr const char* kSocketFolder = WireGuardPeer::kSocketFolder;
// Hosts of the peer's namespace: one reached through the tunnel, one the
// test routes over the physical link.
constexpr const char* kTunnelHost = "203.0.113.10";
constexpr const char* kLinkHost = "203.0.113.20";
constexpr uint16_t kEchoPort = 7007;
// The tunnel's table of endpoint pins and the protocol its pins bear; the
// table other WireGuard tooling uses by default, which may hold others' routes.
constexpr const char* kPinTable = "49313";
constexpr const char* kPinProtocol = "87";
// A routing table's number here, although the endpoint in connect_command() uses the same digits
// as a port.
constexpr const char* kWgQuickTable = "51820";

// Packets the kernel has sent into the tunnel's device, as this network
// namespace counts them (its /proc/net/dev; /sys shows the namespace it was
// mounted in).
uint64_t tunnel_packets_sent() {
    std::istringstream lines(read_file("/proc/net/dev"));
    for (std::string line; std::getline(lines, line);) {
        // The heading lines of /proc/net/dev hold no colon and are skipped. Interface names are
        // padded with blanks on the left, so the name is searched for within the part before the
        // colon rather than compared with it.
        const auto colon = line.find(':');
        if (colon == std::string::npos || line.substr(0, colon).find("corvane0") == std::string::npos) continue;
        std::istringstream fields(line.substr(colon + 1));
        const std::vector<uint64_t> counts{std::istream_iterator<uint64_t>(fields), {}};
        return counts.size() > 9 ? counts[9] : 0;  // received: bytes, packets and six more; then sent
    }
    // A missing interface counts as zero packets, the same as one that has sent nothing. Callers
    // therefore compare two readings taken around a probe instead of relying on one value.
    return 0;
}

// Owns a temporary machine, a peer namespace and, when a test asks for them, a peer and a service
// process. start() and start_peer() are left to the tests, because some need a peer that is absent
// and others need state placed in the kernel before the service runs. The service shares the
// test's network namespace, so sh() sees and changes the routes, rules and interfaces that the
// service works with.
class WireGuardThroughThePipe : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip leaves SetUp() at once with the pointers still null, and GoogleTest runs
        // TearDown() all the same, so TearDown() checks service_ and machine_ before it uses them.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        network_ = std::make_unique<PeerNamespace>("cvwg-", kPeerEndpoint);
        ASSERT_TRUE(network_->ready());
        peer_ns_ = network_->name();
        // Has to be read before the folder is created on the next line; TearDown() removes the
        // folder only if it was not there beforehand.
        made_socket_folder_ = !fs::exists(kSocketFolder);
        fs::create_directories(kSocketFolder);
        machine_ = std::make_unique<TempMachine>();
        self_private_ = wg_private_key();
        peer_private_ = wg_private_key();
        // A WireGuard key is 32 bytes, which base64 writes as 44 characters with its padding. This
        // stops the test here if no usable key came back, before the key is spliced into
        // configurations.
        ASSERT_EQ(self_private_.size(), 44u);
    }

    void TearDown() override {
        // Null when a test has already ended its service and reset the pointer. Otherwise the
        // service is asked to end and waited for first, so that it is not working on the tunnel
        // while the uninstall below takes the tunnel away.
        if (service_) {
            service_->signal(SIGINT);
            service_->wait(kStopLimit);
        }
        // Whatever a failed test left: the tunnel service, the peer, the namespace.
        if (machine_) (void)run(tools_dir() / "wireguard", {"/uninstalltunnelservice", "corvane0"}, 60s);
        // The peer's process runs inside the namespace, so it is ended before the namespace is
        // given up.
        peer_.reset();
        network_.reset();
        // remove() takes only an empty directory. If something else has put a socket there
        // meanwhile, the call fails into ec, the folder stays and the teardown does not throw.
        if (made_socket_folder_) {
            std::error_code ec;
            fs::remove(kSocketFolder, ec);
        }
    }

    // The peer: wireguard-go in its namespace with a socket folder of its own.
    void start_peer() {
        // The peer gets its own private key and the public key of the service side;
        // connect_command() hands the service the opposite pair. Both must come from the keys made
        // in SetUp(), or the two ends would never complete a handshake.
        peer_ = std::make_unique<WireGuardPeer>(peer_ns_, machine_->root(), peer_private_, wg_public_key(self_private_),
                                                kTunnelSelf, kTunnelPeer);
        ASSERT_TRUE(peer_->ready()) << peer_->error_output();
    }

    void start() {
        // Raised first, because out_file() and err_file() build their names from it: the second
        // start writes err.2. A fresh file keeps the wait below, and later said(), from being
        // satisfied by lines that an earlier run logged.
        ++runs_;
        // unshare gives the shell a mount namespace of its own, where the socket folder is
        // covered, while the network namespace stays the test's. The exec replaces the shell with
        // the service under the same process id, so signal() and wait() act on the service itself.
        // "$0" is the argument after the script, the path of the binary.
        const std::string script = tmpfs_over(kSocketFolder) + " && exec \"$0\" --console";
        service_ = std::make_unique<Background>(
            "/usr/bin/unshare", std::vector<std::string>{"-m", "/bin/sh", "-c", script, service_binary().string()},
            out_file(), err_file());
        ASSERT_TRUE(eventually([&] { return machine_->pipe_serving(read_file(err_file())); }, kStartLimit))
            << read_file(err_file());
    }
    // SIGKILL leaves the service no chance to take its tunnel down, which is the state that the
    // clean-up at the next start has to deal with. The process is waited for before the pointer is
    // dropped, so start() can follow directly.
    void kill_hard() {
        service_->signal(SIGKILL);
        ASSERT_TRUE(service_->wait(kStopLimit).has_value());
        service_.reset();
    }

    fs::path out_file() const { return machine_->root() / ("out." + std::to_string(runs_)); }
    fs::path err_file() const { return machine_->root() / ("err." + std::to_string(runs_)); }
    std::vector<std::string> messages() const { return log_messages_of_built_steps(read_file(err_file())); }
    // Compares whole messages of the current run, not parts of them: a line with text before or
    // after the given words does not count.
    bool said(std::string_view message) const {
        auto all = messages();
        return std::find(all.begin(), all.end(), message) != all.end();
    }

    // The command is spliced in as it stands and must already be a complete JSON object. The token
    // is read from the machine's data folder on each call, so a frame built after a restart
    // carries what the file holds then.
    std::string frame(const std::string& command) const {
        const std::string token = read_file(machine_->data() / "ipc_token");
        return R"({"version":1,"token":")" + token + R"(","command":)" + command + "}";
    }
    // Sends one command and blocks until its answer. A refusal by the service is still a delivered
    // answer with exit code 0, so tests tell success from failure by the text. The last character,
    // the line feed, is cut off; empty output gives an empty string, for which the subtraction
    // would wrap around.
    std::string request(const std::string& command) {
        auto answer = run(ipc_send_binary(),
                          {"--timeout-ms", "85000", machine_->pipe_socket().string(), frame(command)}, kAnswerLimit);
        EXPECT_EQ(answer.exit_code, 0) << answer.err;
        return answer.out.empty() ? "" : answer.out.substr(0, answer.out.size() - 1);
    }

    std::string connect_command(const std::string& allowed_ips = "0.0.0.0/0, ::/0",
                                const std::string& addresses = std::string(kTunnelSelf) + "/32") const {
        // The doubled backslashes leave a backslash and an n in the string, the JSON escape for a
        // line feed, so the configuration gets its line breaks once the service has parsed the
        // request. A real line feed would not be valid inside a JSON string. The one-second
        // keepalive makes the service side send to the peer without waiting for other traffic.
        const std::string config =
            "[Interface]\\nPrivateKey = " + self_private_ + "\\nAddress = " + addresses + "\\nDNS = " + kTunnelPeer +
            "\\nMTU = 1380\\n\\n[Peer]\\nPublicKey = " + wg_public_key(peer_private_) +
            "\\nAllowedIPs = " + allowed_ips + "\\nEndpoint = " + kPeerEndpoint + ":51820\\nPersistentKeepalive = 1\\n";
        return R"({"type":"ConnectWireGuard","config":")" + config + R"("})";
    }

    std::string decide(const std::string& remote, const std::string& port, const std::string& proto,
                       const std::string& interface) {
        // Asks the filter tool for its verdict on one described IPv4 connection; no packet is
        // sent. The first line of output is the verdict, such as permit or block. With no output
        // the error text is returned instead, so a failed comparison shows why.
        auto result = run(tools_dir() / "wfp", {"decide", "--layer", "connect-v4", "--remote", remote, "--port", port,
                                                "--proto", proto, "--interface", interface});
        return result.out.empty() ? result.err : result.out.substr(0, result.out.find('\n'));
    }

    // The service manager keeps a registration under the lower-cased service name. The tests take
    // this file's presence as the sign that the tunnel service is installed.
    fs::path scm_registration() const {
        return machine_->host_root() / "scm" / "services" / "wireguardtunnel$corvane0.json";
    }
    bool tunnel_interface_exists() {
        return sh("ip link show corvane0 2>/dev/null").out.find("corvane0") != std::string::npos;
    }
    // The commands are joined by a semicolon because the second one fails when the interface is
    // gone, and the IPv4 part is still wanted then. IPv6 is narrowed to the tunnel's device, so
    // other IPv6 routes do not show up in comparisons.
    std::string routes() { return sh("ip -4 route show; ip -6 route show dev corvane0 2>/dev/null").out; }

    // Nothing of the tunnel remains: interface, tunnel service, pin, routes.
    void expect_no_tunnel() {
        EXPECT_FALSE(tunnel_interface_exists());
        EXPECT_FALSE(fs::exists(scm_registration()));
        // The whole IPv4 main table must equal these two routes, down to the blanks that ip prints
        // at line ends. A test that still has a route of its own in that table, or a rule of its
        // own for the endpoint, cannot use this check; it removes its additions first or checks
        // the parts one by one.
        EXPECT_EQ(routes(), std::string("default via ") + kGateway +
                                " dev cv0 \n192.0.2.0/24 dev cv0 proto kernel scope link src " + kServiceSide + " \n");
        EXPECT_FALSE(fs::exists(machine_->data() / "wireguard" / "corvane0.conf"));
        EXPECT_EQ(sh(std::string("ip route show table all ") + kPeerEndpoint).out, "");
        EXPECT_EQ(sh(std::string("ip rule show to ") + kPeerEndpoint).out, "");
    }

    std::unique_ptr<TempMachine> machine_;
    std::unique_ptr<Background> service_;
    std::unique_ptr<WireGuardPeer> peer_;
    // Declared after peer_, so plain destruction in reverse order would drop the namespace before
    // the peer that runs in it. The explicit resets in TearDown() give the needed order.
    std::unique_ptr<PeerNamespace> network_;
    std::string peer_ns_;
    std::string self_private_;
    std::string peer_private_;
    bool made_socket_folder_ = false;
    int runs_ = 0;
};

}  // namespace

TEST_F(WireGuardThroughThePipe, ConnectsCarriesTrafficIsGuardedAndIsSupervised) {
    start_peer();
    start();
    // The kill switch goes on before the connect and names no server. The endpoint must therefore
    // be let through by the connect itself, which the later verdict for the endpoint's address on
    // cv0 confirms.
    ASSERT_EQ(request(R"({"type":"EnableKillSwitch","server_ip":"","server_port":0,"tunnel_interface":"corvane0",)"
                      R"("bypass_ips":[],"allow_split_tunnel":false})"),
              R"({"success":true})");
    const std::string connected = request(connect_command());
    ASSERT_TRUE(connected.starts_with(R"({"success":true,"status":{"state":"connected","protocol":"wireguard")"))
        << connected << read_file(err_file());
    EXPECT_TRUE(said("WireGuard tunnel is active")) << read_file(err_file());
    EXPECT_TRUE(said("Patched AllowedIPs: 0.0.0.0/0, ::/0 -> 0.0.0.0/1, 128.0.0.0/1, ::/1, 8000::/1"));
    EXPECT_NE(connected.find(R"("kill_switch_active":true)"), std::string::npos) << connected;

    // Traffic crosses the tunnel; the endpoint keeps its path outside it.
    EXPECT_EQ(sh(std::string("ping -c 1 -W 5 ") + kTunnelPeer).exit_code, 0);
    const std::string pin = sh(std::string("ip route show table all ") + kPeerEndpoint).out;
    EXPECT_NE(pin.find(std::string("via ") + kGateway + " dev cv0"), std::string::npos) << pin << routes();
    const std::string status = request(R"({"type":"GetStatus"})");
    EXPECT_NE(status.find(R"("bytes_in":)"), std::string::npos) << status;
    EXPECT_NE(status.find(R"("bytes_out":)"), std::string::npos) << status;

    // The guards are on; the kill switch passes the tunnel and the server,
    // and blocks the physical interface.
    const std::string dump = run(tools_dir() / "wfp", {"dump"}).out;
    EXPECT_NE(dump.find("IPv6 Guard"), std::string::npos) << dump;
    EXPECT_NE(dump.find("DNS Guard"), std::string::npos) << dump;
    // The same remote address, port and protocol are asked about on both interfaces, so the
    // different verdicts can only come from the interface.
    EXPECT_EQ(decide("203.0.113.1", "443", "tcp", "corvane0"), "permit");
    EXPECT_EQ(decide("203.0.113.1", "443", "tcp", "cv0"), "block");
    EXPECT_EQ(decide(kPeerEndpoint, "51820", "udp", "cv0"), "permit");
    EXPECT_EQ(decide("203.0.113.1", "53", "udp", "cv0"), "block");

    // The local wireguard-go dies: the next check reports the loss.
    // The installer records the wireguard-go it started.
    const std::string record = read_file(machine_->host_root() / "wireguard" / "corvane0.json");
    const size_t at = record.find(R"("engine_pid":)");
    ASSERT_NE(at, std::string::npos) << record;
    // The quoted key and its colon take 13 characters, so the number starts at at + 13. stol stops
    // at the first character that is not a digit, and turning the result back into text leaves a
    // bare process id for the shell command.
    const std::string engine = std::to_string(std::stol(record.substr(at + 13)));
    ASSERT_EQ(sh("kill -9 " + engine).exit_code, 0);
    std::string lost;
    // The status is asked for again until it turns to error. The last answer stays in lost, so the
    // message checked afterwards belongs to the same answer that showed the error state.
    EXPECT_TRUE(eventually(
        [&] {
            lost = request(R"({"type":"GetStatus"})");
            return lost.find(R"("state":"error")") != std::string::npos;
        },
        kLossLimit));
    EXPECT_NE(lost.find(R"("error_message":"Connection lost: the WireGuard tunnel service stopped")"),
              std::string::npos)
        << lost;

    // The loss only changes the reported state. The disconnect is what leads from error to
    // disconnected, and the remains are checked after it.
    const std::string disconnected = request(R"({"type":"Disconnect"})");
    EXPECT_TRUE(disconnected.starts_with(R"({"success":true,"status":{"state":"disconnected")")) << disconnected;
    expect_no_tunnel();
}

TEST_F(WireGuardThroughThePipe, TheKillSwitchPassesTheTunnelAndDropsTheLink) {
    using traffic::Outcome;
    ASSERT_EQ(sh("ip -n " + peer_ns_ + " addr add " + kTunnelHost + "/32 dev lo && ip -n " + peer_ns_ + " addr add " +
                 kLinkHost + "/32 dev lo && ip route add " + kLinkHost + "/32 via " + kGateway + " dev cv0")
                  .exit_code,
              0);
    traffic::EchoServers echo("/run/netns/" + peer_ns_, {kEchoPort}, {kTunnelHost, kLinkHost});
    ASSERT_TRUE(echo.ready());
    // The link host answers before the kill switch is on. Without this reading, a later drop could
    // just as well mean a wrong route or an echo server that is not listening.
    ASSERT_EQ(traffic::udp(kLinkHost, kEchoPort), Outcome::answered);
    start_peer();
    start();
    ASSERT_EQ(request(R"({"type":"EnableKillSwitch","server_ip":"","server_port":0,"tunnel_interface":"corvane0",)"
                      R"("bypass_ips":[],"allow_split_tunnel":false})"),
              R"({"success":true})");
    const std::string connected = request(connect_command());
    ASSERT_TRUE(connected.starts_with(R"({"success":true,"status":{"state":"connected","protocol":"wireguard")"))
        << connected << read_file(err_file());
    ASSERT_NE(connected.find(R"("kill_switch_active":true)"), std::string::npos) << connected;

    const std::string port = std::to_string(kEchoPort);
    for (const char* proto : {"udp", "tcp"}) {
        SCOPED_TRACE(proto);
        const bool udp = std::string(proto) == "udp";
        // Real traffic and the filter tool's verdict are checked side by side, so a tool that says
        // permit or block while packets fare differently fails the test.
        EXPECT_EQ(udp ? traffic::udp(kTunnelHost, kEchoPort) : traffic::tcp(kTunnelHost, kEchoPort), Outcome::answered);
        EXPECT_EQ(decide(kTunnelHost, port, proto, "corvane0"), "permit");
        EXPECT_EQ(udp ? traffic::udp(kLinkHost, kEchoPort)
                      : traffic::tcp(kLinkHost, kEchoPort, "Corvane: Block All IPv4 Out"),
                  Outcome::dropped);
        EXPECT_EQ(decide(kLinkHost, port, proto, "cv0"), "block");
    }

    // A disconnect lifts the kill switch with the tunnel.
    const std::string disconnected = request(R"({"type":"Disconnect"})");
    EXPECT_TRUE(disconnected.starts_with(R"({"success":true,"status":{"state":"disconnected")")) << disconnected;
    // The link route and the echo server are unchanged since the first probe, so an answer here
    // shows that the drop in between was the kill switch's doing.
    EXPECT_EQ(traffic::udp(kLinkHost, kEchoPort), Outcome::answered);
    EXPECT_EQ(decide(kLinkHost, port, "udp", "cv0"), "permit");
}

TEST_F(WireGuardThroughThePipe, APeerThatNeverAnswersLeavesTheServiceForTheTeardown) {
    start();  // no peer
    const std::string answer = request(connect_command());
    EXPECT_EQ(answer, R"({"success":false,"error":"WireGuard tunnel did not become active within 25 seconds"})");
    // A connect that runs out of time does not roll back: the tunnel service and its interface are
    // still there when the error is returned. The disconnect that follows has to find and remove
    // them although no connect ever succeeded.
    EXPECT_TRUE(fs::exists(scm_registration()));
    EXPECT_TRUE(tunnel_interface_exists());
    const std::string disconnected = request(R"({"type":"Disconnect"})");
    EXPECT_TRUE(disconnected.starts_with(R"({"success":true,"status":{"state":"disconnected")")) << disconnected;
    expect_no_tunnel();
}

TEST_F(WireGuardThroughThePipe, ACancelFileDuringTheWaitIsAnsweredByTheTeardown) {
    start();  // no peer: the wait goes on until the cancel
    // request() would hold the test until the answer arrives, and the cancel has to be written
    // while the connect is still waiting. The sender therefore runs in the background, with its
    // answer going to a file.
    Background connecting(ipc_send_binary(),
                          {"--timeout-ms", "85000", machine_->pipe_socket().string(), frame(connect_command())},
                          machine_->root() / "connect.out", machine_->root() / "connect.err");
    // The cancel is held back until the log shows that the install was requested. Written earlier,
    // it would not exercise the wait for an active tunnel.
    ASSERT_TRUE(eventually([&] { return said("WireGuard tunnel service install requested"); }, kStartLimit))
        << read_file(err_file());
    write_file(machine_->data() / "control" / "cancel", "");
    ASSERT_TRUE(connecting.wait(kAnswerLimit).has_value());
    // The connect command itself gets this answer: a cancelled connect reports success with the
    // state disconnected, not an error, and by then the teardown is complete, as the last check
    // shows.
    EXPECT_TRUE(
        read_file(machine_->root() / "connect.out").starts_with(R"({"success":true,"status":{"state":"disconnected")"))
        << read_file(machine_->root() / "connect.out");
    EXPECT_TRUE(said("WireGuard connect cancelled by user")) << read_file(err_file());
    expect_no_tunnel();
}

TEST_F(WireGuardThroughThePipe, AnInstallerRefusalIsTheConnectsError) {
    start();
    // Passes the service's own check as the key "PostUp #"; the installer knows no such key.
    const std::string answer = request(R"({"type":"ConnectWireGuard","config":"[Interface]\nPrivateKey = )" +
                                       self_private_ + R"(\nPostUp #= touch /tmp/x\n"})");
    // The installer ends its error text with a line feed; in the answer a blank stands in that
    // place, hence the blank before the closing quote.
    EXPECT_EQ(
        answer,
        R"({"success":false,"error":"wireguard.exe /installtunnelservice failed: Unknown key in configuration: 'PostUp #' "})");
    EXPECT_FALSE(fs::exists(scm_registration()));
}

TEST_F(WireGuardThroughThePipe, APinLeftInTheTunnelsTableIsMadeWholeAndRemoved) {
    const std::string endpoint = kPeerEndpoint;
    struct Leftover {
        std::string what;
        std::string made_by;
    };
    // These commands bear the pin protocol, 87, which marks the entries as the tunnel's own. That
    // mark is what allows the connect to complete them and the disconnect to remove them; the
    // tests further down place entries without it and expect them to survive.
    const std::vector<Leftover> leftovers = {
        // A kill between the pin route's add and its record: no rule, no record.
        {"the route alone",
         "ip route add " + endpoint + "/32 via " + kGateway + " dev cv0 table " + kPinTable + " proto " + kPinProtocol},
        // A pin of ours whose record was never written, by a path since gone.
        {"route and rule by a dead path", "ip route add " + endpoint + "/32 dev lo table " + kPinTable + " proto " +
                                              kPinProtocol + " && ip rule add to " + endpoint + " lookup " + kPinTable +
                                              " priority 32000 protocol " + kPinProtocol},
    };
    start_peer();
    for (const auto& leftover : leftovers) {
        SCOPED_TRACE(leftover.what);
        ASSERT_EQ(sh(leftover.made_by).exit_code, 0);
        start();  // a service of its own: connects are spaced per service
        const std::string connected = request(connect_command());
        ASSERT_TRUE(connected.starts_with(R"({"success":true,"status":{"state":"connected")"))
            << connected << read_file(err_file());
        EXPECT_NE(sh("ip rule show to " + endpoint).out.find(std::string("lookup ") + kPinTable), std::string::npos);
        // The endpoint leaves by the gateway, everything else by the tunnel.
        const std::string path = sh("ip route get " + endpoint).out;
        EXPECT_NE(path.find(std::string("via ") + kGateway + " dev cv0"), std::string::npos) << path << routes();
        EXPECT_NE(sh("ip route get 203.0.113.1").out.find("dev corvane0"), std::string::npos) << routes();
        EXPECT_EQ(sh(std::string("ping -c 1 -W 5 ") + kTunnelPeer).exit_code, 0);

        const std::string disconnected = request(R"({"type":"Disconnect"})");
        EXPECT_TRUE(disconnected.starts_with(R"({"success":true,"status":{"state":"disconnected")")) << disconnected;
        expect_no_tunnel();
        service_->signal(SIGINT);
        ASSERT_TRUE(service_->wait(kStopLimit).has_value());
        // start() replaces service_, so the previous service must have ended and been dropped
        // before the next round. The peer keeps running through both rounds.
        service_.reset();
    }
}

TEST_F(WireGuardThroughThePipe, AnAdministratorsIdenticalPinRuleOutlivesTheTunnel) {
    // The same destination, table and priority as the tunnel's own rule, but without its protocol
    // mark. That mark is all that tells the two apart when the tunnel is removed.
    const std::string rule = std::string("to ") + kPeerEndpoint + " lookup " + kPinTable + " priority 32000";
    ASSERT_EQ(sh("ip rule add " + rule).exit_code, 0);
    const std::string before = sh(std::string("ip rule show to ") + kPeerEndpoint).out;
    start_peer();
    start();
    const std::string connected = request(connect_command());
    ASSERT_TRUE(connected.starts_with(R"({"success":true,"status":{"state":"connected")"))
        << connected << read_file(err_file());
    const std::string path = sh(std::string("ip route get ") + kPeerEndpoint).out;
    EXPECT_NE(path.find(std::string("via ") + kGateway + " dev cv0"), std::string::npos) << path << routes();

    const std::string disconnected = request(R"({"type":"Disconnect"})");
    EXPECT_TRUE(disconnected.starts_with(R"({"success":true,"status":{"state":"disconnected")")) << disconnected;
    // The listing must match the one taken before the connect, which rules out both a removed rule
    // and a second one left beside it. expect_no_tunnel() would fail here, since it wants no rule
    // for the endpoint at all.
    EXPECT_EQ(sh(std::string("ip rule show to ") + kPeerEndpoint).out, before);
    EXPECT_EQ(sh(std::string("ip route show table all ") + kPeerEndpoint).out, "");
    EXPECT_FALSE(tunnel_interface_exists());
}

TEST_F(WireGuardThroughThePipe, ASocketMarkIsRefusedByTheCheckAndByTheTunnelService) {
    start();
    const std::string answer = request(R"({"type":"ConnectWireGuard","config":"[Interface]\nPrivateKey = )" +
                                       self_private_ + R"(\nFwMark = 0x1234\n"})");
    EXPECT_EQ(answer, R"({"success":false,"error":"WireGuard config contains forbidden directive: 'FwMark'"})");

    // The tunnel service's own reader refuses it too, before anything is set up.
    const fs::path config = machine_->root() / "corvane0.conf";
    // The same mark in another spelling: 4660 is 0x1234 in decimal, and the key is in lower case.
    // The tool is called directly, so the service's own check has no part in this refusal.
    write_file(config, "[Interface]\nPrivateKey = " + self_private_ + "\nfwmark = 4660\n");
    const std::string script = tmpfs_over(kSocketFolder) + " && exec \"$0\" /installtunnelservice \"$1\"";
    auto installed = run("/usr/bin/unshare",
                         {"-m", "/bin/sh", "-c", script, (tools_dir() / "wireguard").string(), config.string()}, 60s);
    EXPECT_EQ(installed.exit_code, 1);
    EXPECT_EQ(installed.err, "Unknown key in configuration: 'fwmark'\n");
    EXPECT_FALSE(fs::exists(scm_registration()));
    EXPECT_FALSE(tunnel_interface_exists());
}

TEST_F(WireGuardThroughThePipe, AStartAfterAHardKillRemovesTheTunnel) {
    start_peer();
    start();
    const std::string connected = request(connect_command());
    ASSERT_TRUE(connected.starts_with(R"({"success":true,"status":{"state":"connected")")) << connected;
    kill_hard();
    // The tunnel outlives the killed service because its wireguard-go is a process of its own.
    // This and the next check make sure that there is something to clean up; otherwise the checks
    // after the second start would pass without proving anything.
    ASSERT_TRUE(tunnel_interface_exists());
    const fs::path config = machine_->data() / "wireguard" / "corvane0.conf";
    ASSERT_TRUE(fs::exists(config));

    start();
    // The pipe may be serving before the clean-up has finished, so the return of start() is not
    // enough. said() reads the log of this second run, and the remains are looked at only after
    // the message has appeared.
    EXPECT_TRUE(eventually([&] { return said("Stale cleanup done"); }, kStartLimit)) << read_file(err_file());
    EXPECT_FALSE(tunnel_interface_exists());
    EXPECT_FALSE(fs::exists(scm_registration()));
    EXPECT_FALSE(fs::exists(config));  // its private key with it
    EXPECT_EQ(sh(std::string("ip route show table all ") + kPeerEndpoint).out, "");
    EXPECT_EQ(sh(std::string("ip rule show to ") + kPeerEndpoint).out, "");
}

TEST_F(WireGuardThroughThePipe, AnotherRouteToTheEndpointIsNeitherTakenNorRemoved) {
    struct Case {
        std::string what;
        std::string table;
        std::string answer;  // empty: the connect succeeds
    };
    const std::string endpoint = kPeerEndpoint;
    const std::string route = endpoint + " via " + kGateway + " dev cv0 proto static";
    // As the tool names it: protocols by their numbers, which no name in
    // /etc/iproute2 hides.
    const std::string named = endpoint + " via " + kGateway + " dev cv0 proto 4";
    // The same route is placed in two tables. In a table the tunnel does not use it is no obstacle
    // and the connect succeeds beside it. In the tunnel's own table it holds the place of the pin
    // without bearing its protocol, so the connect is refused and the error names the route.
    const std::vector<Case> cases = {
        {"in the table other WireGuard tooling uses", kWgQuickTable, ""},
        {"in the tunnel's own table", kPinTable,
         R"({"success":false,"error":"wireguard.exe /installtunnelservice failed: Unable to start tunnel: )"
         "Unable to pin endpoint " +
             endpoint + ": the route " + named + " in table " + kPinTable + R"( is not the tunnel's "})"},
    };
    start_peer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string show = "ip route show table " + c.table;
        ASSERT_EQ(sh("ip route add " + route + " table " + c.table).exit_code, 0);
        const std::string before = sh(show).out;
        start();
        const std::string answer = request(connect_command());
        if (c.answer.empty()) {
            ASSERT_TRUE(answer.starts_with(R"({"success":true,"status":{"state":"connected")"))
                << answer << read_file(err_file());
            EXPECT_EQ(sh(show).out, before);
            const std::string path = sh("ip route get " + endpoint).out;
            // ip names the table when a route is not from the main one. This shows that the lookup
            // was answered by the tunnel's pin and not by the identical route in the other table.
            EXPECT_NE(path.find(std::string("table ") + kPinTable), std::string::npos) << path;
        } else {
            EXPECT_EQ(answer, c.answer);
        }
        // Sent after a refused connect as well: a disconnect with no tunnel up must still succeed,
        // and must leave the other route as it was.
        const std::string disconnected = request(R"({"type":"Disconnect"})");
        EXPECT_TRUE(disconnected.starts_with(R"({"success":true,"status":{"state":"disconnected")")) << disconnected;
        EXPECT_EQ(sh(show).out, before);
        EXPECT_FALSE(tunnel_interface_exists());
        EXPECT_EQ(sh("ip rule show to " + endpoint).out, "");
        ASSERT_EQ(sh("ip route del " + route + " table " + c.table).exit_code, 0);
        service_->signal(SIGINT);
        ASSERT_TRUE(service_->wait(kStopLimit).has_value());
        service_.reset();
    }
}

TEST_F(WireGuardThroughThePipe, AnInterfaceOfTheTunnelsNameIsLeftToItsMaker) {
    struct Case {
        std::string what;
        std::string made_by;
        std::string peer;  // the other end of a pair, which must stay too
    };
    const std::vector<Case> cases = {
        {"a veth pair", "ip link add corvane0 type veth peer name cvother1", "cvother1"},
        // wireguard-go would attach to it rather than make its own.
        {"a persistent TUN", "ip tuntap add dev corvane0 mode tun", ""},
    };
    // Returns the number before the first colon, "7" for a line starting with "7: corvane0", and
    // an empty string when there is no such interface. A deleted and remade interface can keep its
    // name but gets a new index, so comparing indexes shows that the original one was left alone.
    auto index_of = [](const std::string& name) {
        const std::string shown = sh("ip -o link show dev " + name + " 2>/dev/null").out;
        return shown.substr(0, shown.find(':'));
    };
    start_peer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(sh(c.made_by).exit_code, 0);
        const std::string index = index_of("corvane0");
        ASSERT_FALSE(index.empty());
        start();
        EXPECT_EQ(
            request(connect_command()),
            R"({"success":false,"error":"wireguard.exe /installtunnelservice failed: Unable to start tunnel: Interface corvane0 already exists "})");
        EXPECT_EQ(index_of("corvane0"), index);
        const std::string disconnected = request(R"({"type":"Disconnect"})");
        EXPECT_TRUE(disconnected.starts_with(R"({"success":true,"status":{"state":"disconnected")")) << disconnected;
        EXPECT_EQ(index_of("corvane0"), index);
        if (!c.peer.empty()) {
            EXPECT_FALSE(index_of(c.peer).empty());
        }
        EXPECT_FALSE(fs::exists(scm_registration()));
        // Deleting one end of a veth pair removes the other too, so this one command clears both
        // cases for the next round.
        ASSERT_EQ(sh("ip link del dev corvane0").exit_code, 0);
        service_->signal(SIGINT);
        ASSERT_TRUE(service_->wait(kStopLimit).has_value());
        service_.reset();
    }
}

TEST_F(WireGuardThroughThePipe, ARecordedEngineIsEndedOnlyWhenItsStartIdentityMatches) {
    // Another wireguard-go on the machine, with a socket folder of its own.
    const std::string other = "cvadmin0";
    const fs::path record = machine_->host_root() / "wireguard" / "corvane0.json";
    struct Case {
        std::string what;
        // The identity the record gives, from the process's own.
        std::function<std::optional<std::string>(const std::string&)> identity;
        bool ended;
    };
    // An identity has the form boot, colon, start number. One case swaps the part before the
    // colon, another adds one to the number, so that "b:100" becomes "b:101". Only the unchanged
    // identity may lead to the engine being ended, since a process id alone can have passed to
    // another process.
    const std::vector<Case> cases = {
        {"a record without an identity, as an earlier build wrote it", [](const std::string&) { return std::nullopt; },
         false},
        {"another boot",
         [](const std::string& own) { return "00000000-0000-4000-8000-000000000000" + own.substr(own.find(':')); },
         false},
        {"another start, as a process that reused the id has",
         [](const std::string& own) {
             const size_t colon = own.find(':');
             return own.substr(0, colon + 1) + std::to_string(std::stoull(own.substr(colon + 1)) + 1);
         },
         false},
        {"the engine's own", [](const std::string& own) { return own; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both the shell and unshare are replaced by exec, so engine.pid() is the id of
        // wireguard-go itself. The image path check below confirms this before the id goes into
        // the record.
        Background engine(
            "/usr/bin/unshare",
            {"-m", "/bin/sh", "-c", tmpfs_over(kSocketFolder) + " && exec /usr/bin/wireguard-go -f " + other},
            machine_->root() / "other.out", machine_->root() / "other.err");
        ASSERT_TRUE(
            eventually([&] { return sh("ip link show dev " + other + " 2>/dev/null").exit_code == 0; }, kStartLimit))
            << read_file(machine_->root() / "other.err");
        auto process = platform::process::Process::open(engine.pid());
        ASSERT_TRUE(process.has_value());
        ASSERT_EQ(process->image_path().value_or(""), "/usr/bin/wireguard-go");
        const auto own = process->start_identity();
        ASSERT_TRUE(own.has_value());
        // A record as the installer would leave it, cut down to the fields needed here. The
        // identity is left out altogether when the case gives none, rather than written as an
        // empty string.
        std::string doc = R"({"engine_pid":)" + std::to_string(engine.pid());
        if (auto identity = c.identity(*own)) doc += R"(,"engine_identity":")" + *identity + "\"";
        fs::create_directories(record.parent_path());
        write_file(record, doc + R"(,"pins":[]})");
        ASSERT_TRUE(fs::exists(record));

        // What the service's start-up clean-up runs. A signalled engine has
        // ended by the time it returns: it waits for that end.
        (void)run(tools_dir() / "wireguard", {"/uninstalltunnelservice", "corvane0"}, 60s);
        // The record goes in every case, also when the process it names is spared: a record that
        // does not match is dropped, not kept for a later try.
        EXPECT_FALSE(fs::exists(record));
        if (c.ended) {
            EXPECT_TRUE(engine.wait(kStopLimit).has_value());
        } else {
            EXPECT_FALSE(process->has_exited());
            EXPECT_EQ(sh("ip link show dev " + other + " 2>/dev/null").exit_code, 0);
            engine.signal(SIGKILL);
            ASSERT_TRUE(engine.wait(kStopLimit).has_value());
        }
        // The interface disappears with the process that made it, though perhaps a moment later.
        // The next case uses the same name, so it has to be gone before the loop goes on.
        ASSERT_TRUE(
            eventually([&] { return sh("ip link show dev " + other + " 2>/dev/null").exit_code != 0; }, kStopLimit));
    }
}

TEST_F(WireGuardThroughThePipe, ATunnelRouteIsInForceOrTheConnectSaysWhatHoldsIt) {
    struct Case {
        std::string what;
        std::string made_by;  // another's route, removed by `removed_by`
        std::string removed_by;
        std::string shown_by;
        std::string allowed_ips;
        std::string answer;  // empty: the connect succeeds
        std::string addresses = std::string(kTunnelSelf) + "/32";
        // An address of that prefix, which a connect that succeeds sends
        // into the tunnel.
        std::string probe;
    };
    const std::string failed =
        R"({"success":false,"error":"wireguard.exe /installtunnelservice failed: Unable to start tunnel: )";
    const std::vector<Case> cases = {
        {"another tunnel's half of the IPv4 space",
         std::string("ip route add 128.0.0.0/1 via ") + kGateway + " dev cv0", "ip route del 128.0.0.0/1",
         "ip route show exact 128.0.0.0/1", "0.0.0.0/0, ::/0",
         failed + "Unable to add route 128.0.0.0/1: the route 128.0.0.0/1 via " + kGateway +
             R"( dev cv0 is in the way "})",
         std::string(kTunnelSelf) + "/32", "198.51.100.7"},
        {"another tunnel's half of the IPv6 space", "ip -6 route add 8000::/1 dev cv0", "ip -6 route del 8000::/1",
         "ip -6 route show exact 8000::/1", "0.0.0.0/0, ::/0",
         failed +
             R"(Unable to add route 8000::/1: the route 8000::/1 dev cv0 metric 1024 pref medium is in the way "})",
         std::string(kTunnelSelf) + "/32", "8000::7"},
        // At a lower metric the other's has a key of its own: the tunnel's
        // route goes in beside it, and behind it.
        {"another tunnel's half of the IPv6 space at a lower metric", "ip -6 route add 8000::/1 dev cv0 metric 100",
         "ip -6 route del 8000::/1 dev cv0 metric 100", "ip -6 route show exact 8000::/1", "0.0.0.0/0, ::/0",
         failed + R"(Unable to add route 8000::/1: the route 8000::/1 dev cv0 metric 100 pref medium is in the way "})",
         std::string(kTunnelSelf) + "/32", "8000::7"},
        // The tunnel's own route there already: nothing stands in the way.
        {"a prefix listed twice", "true", "true", "ip route show exact 198.18.0.0/15",
         "0.0.0.0/0, 198.18.0.0/15, 198.18.0.0/15", "", std::string(kTunnelSelf) + "/32", "198.18.0.7"},
        // The kernel's route for the address joins the other's at its key,
        // behind it: the other's carries the half.
        {"another's half beside the kernel's route for an address of it",
         std::string("ip route add 128.0.0.0/1 via ") + kGateway + " dev cv0", "ip route del 128.0.0.0/1",
         "ip route show exact 128.0.0.0/1", "0.0.0.0/0",
         failed + "Unable to add route 128.0.0.0/1: the route 128.0.0.0/1 via " + kGateway +
             R"( dev cv0 is in the way "})",
         std::string(kTunnelSelf) + "/32, 128.0.0.2/1", "198.51.100.7"},
        // With the other's behind, the kernel's route for the address is in
        // force, and the tunnel's own.
        {"another's prefix behind the kernel's route for an address of it",
         std::string("ip route add 100.64.0.0/10 via ") + kGateway + " dev cv0 metric 50", "ip route del 100.64.0.0/10",
         "ip route show exact 100.64.0.0/10", "0.0.0.0/0, 100.64.0.0/10", "",
         std::string(kTunnelSelf) + "/32, 100.64.0.2/10", "100.64.0.7"},
    };
    start_peer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(sh(c.made_by).exit_code, 0);
        const std::string before = sh(c.shown_by).out;
        start();
        const std::string answer = request(connect_command(c.allowed_ips, c.addresses));
        // Depends on the answer alone, not on what the case expects: a connect that claims success
        // while another route still takes the traffic fails here as well.
        if (!c.probe.empty() && answer.starts_with(R"({"success":true)")) {
            const std::string path = sh("ip route get " + c.probe).out;
            EXPECT_NE(path.find("dev corvane0"), std::string::npos) << path << routes();
            // And a packet to it goes into the tunnel.
            const auto before_probe = tunnel_packets_sent();
            (void)sh("ping -c 1 -W 1 " + c.probe);
            // The ping's own result is ignored, because the probe addresses need not answer. What
            // counts is that the device's counter of sent packets rises above the reading taken
            // before it.
            EXPECT_TRUE(eventually([&] { return tunnel_packets_sent() > before_probe; })) << routes();
        }
        if (c.answer.empty()) {
            ASSERT_TRUE(answer.starts_with(R"({"success":true,"status":{"state":"connected")"))
                << answer << read_file(err_file());
            EXPECT_NE(sh(c.shown_by).out.find("dev corvane0"), std::string::npos) << routes();
        } else {
            EXPECT_EQ(answer, c.answer);
            EXPECT_FALSE(tunnel_interface_exists());
        }
        const std::string disconnected = request(R"({"type":"Disconnect"})");
        EXPECT_TRUE(disconnected.starts_with(R"({"success":true,"status":{"state":"disconnected")")) << disconnected;
        // Checked while the other route is still in place: neither a refused connect nor the
        // removal of a working tunnel may have changed it.
        EXPECT_EQ(sh(c.shown_by).out, before);
        ASSERT_EQ(sh(c.removed_by).exit_code, 0);
        // Comes after the other route has been removed, because this check compares the whole IPv4
        // table and would take that route for a leftover.
        expect_no_tunnel();
        service_->signal(SIGINT);
        ASSERT_TRUE(service_->wait(kStopLimit).has_value());
        service_.reset();
    }
}
