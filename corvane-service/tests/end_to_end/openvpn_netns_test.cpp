// A real OpenVPN tunnel through the pipe: the service in console mode in
// this test's network namespace, an OpenVPN server in a second namespace
// behind the service side's default gateway, with a small EC PKI that the
// test makes with openssl.

#include "support/machine.hpp"
#include "support/peer_namespace.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace test_support;

// Bounds, not pauses.
constexpr auto kStartLimit = 30s;
constexpr auto kStopLimit = 60s;
constexpr auto kAnswerLimit = 120s;
constexpr auto kLossLimit = 30s;
constexpr const char* kServer = "198.51.100.1";
constexpr const char* kTunnelServer = "10.98.0.1";
// Hosts of the server's namespace: one the tunnel carries (a route the
// client configuration adds), one reached beside it through cv0.
constexpr const char* kTunnelHost = "203.0.113.10";
constexpr const char* kLinkHost = "203.0.113.20";
constexpr uint16_t kEchoPort = 7007;

// JSON string content of a text with line ends.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '"' || c == '\\')
            out += std::string("\\") + c;
        else
            out += c;
    }
    return out;
}

// The blank-separated fields of a line.
std::vector<std::string> text_fields(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string field; in >> field;) fields.push_back(field);
    return fields;
}

class OpenVpnThroughThePipe : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        network_ = std::make_unique<PeerNamespace>("cvovpn-", kServer);
        ASSERT_TRUE(network_->ready());
        peer_ns_ = network_->name();
        machine_ = std::make_unique<TempMachine>();
        make_pki();
    }

    void TearDown() override {
        if (service_) {
            service_->signal(SIGINT);
            service_->wait(kStopLimit);
        }
        server_.reset();
        network_.reset();
    }

    fs::path pki() const { return machine_->root() / "pki"; }

    void make_pki() {
        fs::create_directories(pki());
        const std::string d = pki().string();
        const std::string ec = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        const auto made =
            sh("cd " + d + " && " + ec +
               "-x509 -days 2 -subj /CN=test-ca -keyout ca.key -out ca.crt"
               " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>&1"
               " && printf 'keyUsage=critical,digitalSignature\\nextendedKeyUsage=serverAuth\\n' > server.ext"
               " && printf 'keyUsage=critical,digitalSignature\\nextendedKeyUsage=clientAuth\\n' > client.ext" +
               " && " + ec + "-subj /CN=server -keyout server.key -out server.csr 2>&1" + " && " + ec +
               "-subj /CN=client -keyout client.key -out client.csr 2>&1" +
               " && openssl x509 -req -days 2 -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -extfile"
               " server.ext -out server.crt 2>&1"
               " && openssl x509 -req -days 2 -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -extfile"
               " client.ext -out client.crt 2>&1");
        ASSERT_EQ(made.exit_code, 0) << made.out;
    }

    void start_server() {
        const fs::path conf = pki() / "server.conf";
        write_file(conf, std::string("dev tun\nproto udp\nlocal ") + kServer +
                             "\nport 1194\ntopology subnet\nserver 10.98.0.0 255.255.255.0\n"
                             "dh none\nca ca.crt\ncert server.crt\nkey server.key\nverb 3\n");
        server_ =
            std::make_unique<Background>("/usr/sbin/ip",
                                         std::vector<std::string>{"netns", "exec", peer_ns_, "/usr/sbin/openvpn",
                                                                  "--cd", pki().string(), "--config", conf.string()},
                                         machine_->root() / "server.out", machine_->root() / "server.err");
        ASSERT_TRUE(eventually(
            [&] {
                return read_file(machine_->root() / "server.out").find("Initialization Sequence Completed") !=
                       std::string::npos;
            },
            kStartLimit))
            << read_file(machine_->root() / "server.out") << read_file(machine_->root() / "server.err");
    }

    void start() {
        service_ = std::make_unique<Background>(service_binary(), std::vector<std::string>{"--console"},
                                                machine_->root() / "service.out", err_file());
        ASSERT_TRUE(eventually([&] { return machine_->pipe_serving(read_file(err_file())); }, kStartLimit))
            << read_file(err_file());
    }

    fs::path err_file() const { return machine_->root() / "service.err"; }
    fs::path openvpn_dir() const { return machine_->data() / "openvpn"; }
    bool said(std::string_view message) const {
        auto all = log_messages_of_built_steps(read_file(err_file()));
        return std::find(all.begin(), all.end(), message) != all.end();
    }

    std::string frame(const std::string& command) const {
        const std::string token = read_file(machine_->data() / "ipc_token");
        return R"({"version":1,"token":")" + token + R"(","command":)" + command + "}";
    }
    std::string request(const std::string& command) {
        auto answer = send(command);
        EXPECT_EQ(answer.exit_code, 0) << answer.err;
        return answer.out.empty() ? "" : answer.out.substr(0, answer.out.size() - 1);
    }
    // For polling while the service handles a loss: it serves one client at
    // a time, so a busy pipe then is an answer to try again, not a fault.
    std::string poll(const std::string& command) {
        auto answer = send(command);
        return answer.out.empty() ? "" : answer.out.substr(0, answer.out.size() - 1);
    }
    RunResult send(const std::string& command) {
        return run(ipc_send_binary(), {"--timeout-ms", "110000", machine_->pipe_socket().string(), frame(command)},
                   kAnswerLimit);
    }

    // The Windows-only directive checks the platform arguments as well.
    std::string client_config(const std::string& extra = "nobind\n") const {
        return std::string("client\ndev tun\nproto udp\nremote ") + kServer + " 1194\n" + extra +
               "remote-cert-tls server\nblock-outside-dns\nverb 3\n<ca>\n" + read_file(pki() / "ca.crt") +
               "</ca>\n<cert>\n" + read_file(pki() / "client.crt") + "</cert>\n<key>\n" +
               read_file(pki() / "client.key") + "</key>\n";
    }
    std::string connect_command(const std::string& extra = "nobind\n") const {
        return R"({"type":"ConnectOpenVpn","config":")" + escaped(client_config(extra)) + R"("})";
    }

    // What a tunnel may leave behind. (The IPv6 local table is left out: the
    // link-local address of cv0 enters it whenever its address check ends.)
    static std::string routing_table() { return sh("ip -4 route show table all; ip -6 route show table main").out; }

    // A connect, made again while the service's one-connect-per-5-seconds
    // rate limit refuses it.
    std::string connect(const std::string& extra) {
        std::string answer;
        EXPECT_TRUE(eventually(
            [&] {
                answer = request(connect_command(extra));
                return !answer.starts_with(R"({"success":false,"error":"Rate limited)");
            },
            kAnswerLimit));
        return answer;
    }

    // The sockets OpenVPN holds, one `ss` line each.
    static std::vector<std::string> sockets_of(const std::string& pid) {
        std::vector<std::string> held;
        for (const auto& line : lines_of(sh("ss -H -a -n -t -u -p").out)) {
            if (line.find("pid=" + pid + ",") != std::string::npos) held.push_back(line);
        }
        return held;
    }

    void expect_no_files() {
        for (const char* name : {"client.ovpn", "mgmt.pw", "openvpn.pid"}) {
            EXPECT_FALSE(fs::exists(openvpn_dir() / name)) << name;
        }
    }

    static std::string decide(const std::string& remote, const std::string& interface) {
        auto result = run(tools_dir() / "wfp", {"decide", "--layer", "connect-v4", "--remote", remote, "--port",
                                                std::to_string(kEchoPort), "--proto", "udp", "--interface", interface});
        return result.out.empty() ? result.err : result.out.substr(0, result.out.find('\n'));
    }
    std::string enable_kill_switch(const std::string& server_ip, const std::string& tunnel_interface) {
        return request(R"({"type":"EnableKillSwitch","server_ip":")" + server_ip + R"(","server_port":0,)" +
                       R"("tunnel_interface":")" + tunnel_interface +
                       R"(","bypass_ips":[],"allow_split_tunnel":false})");
    }

    std::unique_ptr<TempMachine> machine_;
    std::unique_ptr<Background> service_;
    std::unique_ptr<Background> server_;
    std::unique_ptr<PeerNamespace> network_;
    std::string peer_ns_;
};

}  // namespace

TEST_F(OpenVpnThroughThePipe, ConnectsCarriesTrafficAndIsSupervised) {
    start_server();
    start();
    const std::string connected = request(connect_command());
    ASSERT_TRUE(connected.starts_with(R"({"success":true,"status":{"state":"connected","protocol":"openvpn")"))
        << connected << read_file(err_file());
    EXPECT_TRUE(said("OpenVPN tunnel is active"));
    EXPECT_EQ(read_file(openvpn_dir() / "client.ovpn"), client_config());
    // The password is gone once OpenVPN has used it.
    EXPECT_FALSE(fs::exists(openvpn_dir() / "mgmt.pw"));
    EXPECT_EQ(sh(std::string("ping -c 1 -W 5 ") + kTunnelServer).exit_code, 0) << sh("ip addr; ip route").out;
    const std::string status = request(R"({"type":"GetStatus"})");
    EXPECT_TRUE(status.starts_with(R"({"success":true,"status":{"state":"connected","protocol":"openvpn")")) << status;
    EXPECT_EQ(status.find("bytes_in"), std::string::npos) << status;

    // The service's own OpenVPN dies: the next check reports the loss.
    const std::string pid = pid_in(openvpn_dir() / "openvpn.pid");
    ASSERT_FALSE(pid.empty());
    ASSERT_EQ(sh("kill -9 " + pid).exit_code, 0);
    std::string lost;
    EXPECT_TRUE(eventually(
        [&] {
            lost = poll(R"({"type":"GetStatus"})");
            return lost.find(R"("state":"error")") != std::string::npos;
        },
        kLossLimit));
    EXPECT_NE(lost.find(R"("error_message":"Connection lost: OpenVPN exited")"), std::string::npos) << lost;
    expect_no_files();

    const std::string disconnected = request(R"({"type":"Disconnect"})");
    EXPECT_TRUE(disconnected.starts_with(R"({"success":true,"status":{"state":"disconnected")")) << disconnected;
    expect_no_files();
    EXPECT_EQ(sh("ip -o link show type tun").out, "");
}

TEST_F(OpenVpnThroughThePipe, ACancelDuringTheWaitEndsOpenVpnAndDeletesItsFiles) {
    start();  // no server: the wait goes on until the cancel
    Background connecting(ipc_send_binary(),
                          {"--timeout-ms", "110000", machine_->pipe_socket().string(), frame(connect_command())},
                          machine_->root() / "connect.out", machine_->root() / "connect.err");
    ASSERT_TRUE(eventually(
        [&] {
            auto messages = log_messages_of_built_steps(read_file(err_file()));
            return std::any_of(messages.begin(), messages.end(),
                               [](const std::string& m) { return m.starts_with("OpenVPN process started (PID "); });
        },
        kStartLimit))
        << read_file(err_file());
    EXPECT_TRUE(fs::exists(openvpn_dir() / "client.ovpn"));
    const std::string pid = pid_in(openvpn_dir() / "openvpn.pid");
    ASSERT_FALSE(pid.empty());
    write_file(machine_->data() / "control" / "cancel", "");
    ASSERT_TRUE(connecting.wait(kAnswerLimit).has_value());
    EXPECT_TRUE(
        read_file(machine_->root() / "connect.out").starts_with(R"({"success":true,"status":{"state":"disconnected")"))
        << read_file(machine_->root() / "connect.out");
    EXPECT_TRUE(said("OpenVPN connect cancelled by user")) << read_file(err_file());
    // The teardown ended OpenVPN and waited for it.
    EXPECT_FALSE(fs::exists("/proc/" + pid));
    expect_no_files();
}

// A local process holding the management port never sees the password.
TEST_F(OpenVpnThroughThePipe, ASquatterOnTheManagementPortIsSentNothing) {
    const int squatter = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(squatter, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(7505);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(squatter, 64), 0);
    start();
    const std::string answer = request(connect_command());
    EXPECT_TRUE(answer.starts_with(R"({"success":false,"error":"OpenVPN )")) << answer;
    // Every connection it accepted stayed silent.
    ::fcntl(squatter, F_SETFL, O_NONBLOCK);
    for (int accepted; (accepted = ::accept(squatter, nullptr, nullptr)) >= 0;) {
        char byte = 0;
        ::fcntl(accepted, F_SETFL, O_NONBLOCK);
        EXPECT_LE(::recv(accepted, &byte, 1, 0), 0);
        ::close(accepted);
    }
    ::close(squatter);
    EXPECT_FALSE(fs::exists(openvpn_dir() / "client.ovpn"));
    EXPECT_FALSE(fs::exists(openvpn_dir() / "mgmt.pw"));
}

// OpenVPN removes the routes it added only when it is asked to exit: after
// the Disconnect the routing table is the one from before the connect. And
// the root OpenVPN listens nowhere but on its management port, even with a
// configuration that leaves out "nobind" (OpenVPN would bind 0.0.0.0:1194).
TEST_F(OpenVpnThroughThePipe, RoutesGoWithOpenVpnAndItListensNowhereElse) {
    start_server();
    start();
    struct Case {
        const char* name;
        std::string extra;
        std::vector<std::string> added;  // routes seen while connected
    };
    const std::vector<Case> cases = {
        {"redirect-gateway", "redirect-gateway def1\n", {"0.0.0.0/1 via 10.98.0.1", "128.0.0.0/1 via 10.98.0.1"}},
        {"route lines",
         "route remote_host 255.255.255.255 net_gateway\nroute 0.0.0.0 128.0.0.0\nroute 128.0.0.0 128.0.0.0 "
         "vpn_gateway\nroute 203.0.113.0 255.255.255.0 net_gateway\n",
         {"0.0.0.0/1 via 10.98.0.1", "128.0.0.0/1 via 10.98.0.1", "203.0.113.0/24 via 192.0.2.2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = routing_table();
        const std::string connected = connect(c.extra);
        ASSERT_TRUE(connected.starts_with(R"({"success":true,"status":{"state":"connected","protocol":"openvpn")"))
            << connected << read_file(err_file());
        const std::string during = routing_table();
        for (const auto& route : c.added) {
            EXPECT_NE(during.find(route), std::string::npos) << route << "\n" << during;
        }

        const std::string pid = pid_in(openvpn_dir() / "openvpn.pid");
        ASSERT_FALSE(pid.empty());
        const auto held = sockets_of(pid);
        EXPECT_FALSE(held.empty());
        for (const auto& socket : held) {
            const auto fields = text_fields(socket);
            ASSERT_GE(fields.size(), 5u) << socket;
            if (fields[1] == "LISTEN") {
                EXPECT_EQ(fields[4], "127.0.0.1:7505") << socket;
            }
            EXPECT_FALSE(fields[4].ends_with(":1194")) << socket;
        }

        const std::string disconnected = request(R"({"type":"Disconnect"})");
        EXPECT_TRUE(disconnected.starts_with(R"({"success":true,"status":{"state":"disconnected")")) << disconnected;
        EXPECT_FALSE(fs::exists("/proc/" + pid));
        EXPECT_EQ(routing_table(), before);
    }
}

// A connect that fails after OpenVPN added routes leaves none of them (one
// beside the tunnel would outlive the tunnel's device): here
// the second route's gateway (the server) is no neighbour, so it cannot be
// added, OpenVPN never reports success and the connect gives up after its
// 60 attempts.
TEST_F(OpenVpnThroughThePipe, AFailedConnectLeavesNoRouteBehind) {
    start_server();
    start();
    const std::string before = routing_table();
    Background connecting(
        ipc_send_binary(),
        {"--timeout-ms", "110000", machine_->pipe_socket().string(),
         frame(connect_command("nobind\nroute 203.0.113.0 255.255.255.0 net_gateway\nroute 192.0.2.128 "
                               "255.255.255.128 remote_host\n"))},
        machine_->root() / "connect.out", machine_->root() / "connect.err");
    EXPECT_TRUE(eventually([&] { return routing_table().find("203.0.113.0/24 via 192.0.2.2") != std::string::npos; },
                           kStartLimit));
    ASSERT_TRUE(connecting.wait(kAnswerLimit).has_value());
    EXPECT_EQ(read_file(machine_->root() / "connect.out"),
              R"({"success":false,"error":"OpenVPN tunnel did not come up within 30 seconds"})"
              "\n")
        << read_file(err_file());
    EXPECT_EQ(routing_table(), before);
}

// The kill switch lets traffic out only through the device the service's
// own OpenVPN holds. An administrator's TUN device takes the name OpenVPN's
// first device would have, so OpenVPN opens tun1. Named before the connect,
// tun1 is covered; named during the tunnel, the physical interface and the
// administrator's device are refused and nothing changes, and tun1 is taken
// again.
TEST_F(OpenVpnThroughThePipe, TheKillSwitchPermitsOnlyTheDeviceOpenVpnHolds) {
    using traffic::Outcome;
    const std::string peer = "ip -n " + peer_ns_ + " ";
    ASSERT_EQ(sh(peer + "addr add " + kTunnelHost + "/32 dev lo && " + peer + "addr add " + kLinkHost +
                 "/32 dev lo && ip tuntap add dev tun0 mode tun")
                  .exit_code,
              0);
    traffic::EchoServers echo("/run/netns/" + peer_ns_, {kEchoPort}, {kTunnelHost, kLinkHost});
    ASSERT_TRUE(echo.ready());
    ASSERT_EQ(traffic::udp(kLinkHost, kEchoPort), Outcome::answered);
    start_server();
    start();

    ASSERT_EQ(enable_kill_switch("", "tun1"), R"({"success":true})");
    const std::string connected = connect(std::string("nobind\nroute ") + kTunnelHost + " 255.255.255.255\n");
    ASSERT_TRUE(connected.starts_with(R"({"success":true,"status":{"state":"connected","protocol":"openvpn")"))
        << connected << read_file(err_file());
    ASSERT_NE(connected.find(R"("kill_switch_active":true)"), std::string::npos) << connected << read_file(err_file());
    const std::string pid = pid_in(openvpn_dir() / "openvpn.pid");
    ASSERT_FALSE(pid.empty());
    ASSERT_NE(sh("ls -l /proc/" + pid + "/fd").out.find("/dev/net/tun"), std::string::npos);
    ASSERT_NE(sh("ip -o link show tun1").out.find("tun1"), std::string::npos) << sh("ip -o link").out;

    // What the tunnel set lets through: the tunnel, not the link beside it.
    const auto expect_tunnel_set = [&] {
        const std::string status = request(R"({"type":"GetStatus"})");
        EXPECT_NE(status.find(R"("kill_switch_active":true)"), std::string::npos) << status;
        EXPECT_EQ(traffic::udp(kTunnelHost, kEchoPort), Outcome::answered);
        EXPECT_EQ(decide(kTunnelHost, "tun1"), "permit");
        EXPECT_EQ(traffic::udp(kLinkHost, kEchoPort), Outcome::dropped);
        for (const char* other : {"cv0", "tun0"}) EXPECT_EQ(decide(kLinkHost, other), "block") << other;
        const std::string rules = sh("nft list ruleset").out;
        int permits = 0;
        for (const auto& line : lines_of(rules)) {
            if (line.find("Permit VPN Tunnel") == std::string::npos) continue;
            ++permits;
            EXPECT_NE(line.find(R"("tun1")"), std::string::npos) << line;
        }
        EXPECT_GT(permits, 0) << rules;
    };
    expect_tunnel_set();

    for (const char* other : {"cv0", "tun0"}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(enable_kill_switch(kServer, other),
                  std::string(R"({"success":false,"error":"Interface ')") + other + R"(' is not this tunnel's"})");
        expect_tunnel_set();
    }
    EXPECT_EQ(enable_kill_switch(kServer, "tun1"), R"({"success":true})");
    expect_tunnel_set();
}
