#pragma once
// The OpenVPN tests' set-up: the service in console mode in this test's
// network namespace, an OpenVPN server in a second namespace behind the
// service side's default gateway, with a small EC PKI that the test makes
// with openssl.

#include "support/machine.hpp"
#include "support/peer_namespace.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <sstream>

namespace openvpn_test {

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
inline std::string escaped(const std::string& text) {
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
inline std::vector<std::string> text_fields(const std::string& line) {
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

    // `extra` holds further server directives, such as what it pushes.
    void start_server(const std::string& extra = "") {
        server_.reset();
        const fs::path conf = pki() / "server.conf";
        write_file(conf, std::string("dev tun\nproto udp\nlocal ") + kServer +
                             "\nport 1194\ntopology subnet\nserver 10.98.0.0 255.255.255.0\n"
                             "dh none\nca ca.crt\ncert server.crt\nkey server.key\nverb 3\n" + extra);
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

    // The Windows-only directive checks the platform arguments as well. The
    // verb stands before `extra`, so that a test's own verb or mute holds.
    std::string client_config(const std::string& extra = "nobind\n") const {
        return std::string("client\ndev tun\nproto udp\nverb 3\nremote ") + kServer + " 1194\n" + extra +
               "remote-cert-tls server\nblock-outside-dns\n<ca>\n" + read_file(pki() / "ca.crt") +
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

}  // namespace openvpn_test
