// A real OpenVPN tunnel through the pipe: connect, supervision, cancel, the
// management port, the routes and the kill switch.

#include "openvpn_fixture.hpp"

using namespace openvpn_test;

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

// The tunnel's routes are the service's, made by OpenVPN's own gateways and
// marked as the tunnel's: after the Disconnect the routing table is the one
// from before the connect. And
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
        {"redirect-gateway",
         "redirect-gateway def1\n",
         {"0.0.0.0/1 dev tun0 proto 89", "128.0.0.0/1 dev tun0 proto 89", "198.51.100.1 via 192.0.2.2 dev cv0 proto 89"}},
        {"route lines",
         "route remote_host 255.255.255.255 net_gateway\nroute 0.0.0.0 128.0.0.0\nroute 128.0.0.0 128.0.0.0 "
         "vpn_gateway\nroute 203.0.113.0 255.255.255.0 net_gateway\n",
         {"0.0.0.0/1 dev tun0 proto 89", "128.0.0.0/1 dev tun0 proto 89", "203.0.113.0/24 via 192.0.2.2 dev cv0 proto 89",
          "198.51.100.1 via 192.0.2.2 dev cv0 proto 89"}},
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

// A connect that fails after routes were made leaves none of them (one
// beside the tunnel would outlive the tunnel's device): here the second
// route's gateway (the server) lies beside the tunnel, so it is not made,
// and the connect fails saying so.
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
    ASSERT_TRUE(connecting.wait(kAnswerLimit).has_value());
    EXPECT_EQ(read_file(machine_->root() / "connect.out"),
              R"({"success":false,"error":"Unable to add route 192.0.2.128/25: its gateway 198.51.100.1 is not inside )"
              R"(the tunnel"})"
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
