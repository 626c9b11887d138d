// The Xray tunnel through the pipe, with the fake engines beside a copy of
// the service, in this test's own network namespace.

#include "support/machine.hpp"

#include <sched.h>

#include <gtest/gtest.h>

namespace {

using namespace test_support;

// Each limit bounds one wait. A slow machine may need more than these, but a passing run does not
// use them up, because the polling ends as soon as its condition holds.
constexpr auto kStartLimit = 30s;
constexpr auto kStopLimit = 60s;
// Longer than the 85000 ms the sending tool is given in request(), so the tool gives up first and
// its own error text reaches the test.
constexpr auto kAnswerLimit = 90s;
constexpr auto kLossLimit = 30s;

// Prepares a document for use inside a JSON string: {"a":1} becomes {\"a\":1}. Only quotes and
// backslashes are handled, so the text must hold no line breaks or other control characters.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// SetUp() builds the machine and the service folder, but a test must call start() before its first
// request().
class XrayThroughThePipe : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a failed assertion here keeps the test body from running, yet TearDown() still
        // runs, hence its null check on service_.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        // Child processes inherit the new namespace, so the service's links, routes and nft rules
        // stay out of the host's network.
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        ASSERT_EQ(run("/bin/sh", {"-c", "ip link set lo up"}).exit_code, 0);
        machine_ = std::make_unique<TempMachine>();
        // A service folder of its own, with the engines beside the service.
        folder_ = machine_->root() / "service";
        fs::create_directories(folder_);
        // Sets the mode outright, since the one given by create_directories depends on the umask.
        fs::permissions(folder_, fs::perms(0755));
        fs::copy_file(service_binary(), folder_ / "corvane-service");
        fs::copy(tools_dir(), folder_ / "tools", fs::copy_options::recursive);
        for (const char* engine : {"xray", "sing-box"}) {
            fs::copy_file(build_dir() / "bin" / "fake-engines" / engine, folder_ / engine);
        }
    }
    void TearDown() override {
        if (service_) {
            service_->signal(SIGINT);
            service_->wait(kStopLimit);
        }
    }

    void start() {
        service_ = std::make_unique<Background>(folder_ / "corvane-service", std::vector<std::string>{"--console"},
                                                machine_->root() / "service.out", err_file());
        ASSERT_TRUE(eventually([&] { return machine_->pipe_serving(read_file(err_file())); }, kStartLimit))
            << read_file(err_file());
    }
    fs::path err_file() const { return machine_->root() / "service.err"; }
    // Looks for a whole message, not a part of one, and does not wait. Call it after the request
    // that causes the message has been answered.
    bool said(std::string_view message) const {
        auto all = log_messages_of_built_steps(read_file(err_file()));
        return std::find(all.begin(), all.end(), message) != all.end();
    }
    std::string request(const std::string& command) {
        const std::string token = read_file(machine_->data() / "ipc_token");
        // The command goes in as raw JSON, so it must already be a valid value, such as
        // {"type":"GetStatus"}.
        const std::string frame = R"({"version":1,"token":")" + token + R"(","command":)" + command + "}";
        auto answer =
            run(ipc_send_binary(), {"--timeout-ms", "85000", machine_->pipe_socket().string(), frame}, kAnswerLimit);
        EXPECT_EQ(answer.exit_code, 0) << answer.err;
        // Cuts the final character, the line end of the printed answer, so that tests can compare
        // the bare JSON.
        return answer.out.empty() ? "" : answer.out.substr(0, answer.out.size() - 1);
    }

    // Declared before service_, so it is destroyed after it and the service's files outlive the
    // service object.
    std::unique_ptr<TempMachine> machine_;
    std::unique_ptr<Background> service_;
    fs::path folder_;
};

}  // namespace

TEST_F(XrayThroughThePipe, ConnectsIsSupervisedAndDisconnects) {
    start();
    // The kill switch goes on before the connection, so that the split-tunnel permit checked below
    // can be added for the new engine.
    ASSERT_EQ(request(R"({"type":"EnableKillSwitch","server_ip":"","server_port":0,"tunnel_interface":"",)"
                      R"("bypass_ips":[],"allow_split_tunnel":true})"),
              R"({"success":true})");
    const std::string xray =
        R"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1","port":10818}],)"
        R"("outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"198.51.100.9","port":443}]}}]})";
    const std::string singbox =
        R"({"inbounds":[{"type":"tun","tag":"tun-in","interface_name":"corvane-tun"}],"outbounds":[{"type":"socks"}]})";
    // Both engine documents travel as JSON strings within the command, which is why they are
    // escaped.
    const std::string connected = request(R"({"type":"ConnectXray","config_json":")" + escaped(singbox) +
                                          R"(","xray_config_json":")" + escaped(xray) + R"("})");
    ASSERT_TRUE(connected.starts_with(R"({"success":true,"status":{"state":"connected","protocol":"xray")"))
        << connected << read_file(err_file());
    EXPECT_TRUE(said("sing-box TUN connected"));
    EXPECT_TRUE(said("No default gateway found — endpoint bypass route skipped"));
    const std::string status = request(R"({"type":"GetStatus"})");
    EXPECT_NE(status.find(R"("bytes_in":)"), std::string::npos) << status;

    const std::string pid = pid_in(machine_->data() / "xray" / "singbox.pid");
    // sing-box runs in a control group of its own, which the kill switch's
    // split-tunnel permit names.
    EXPECT_TRUE(said("Kill switch: permitted split-tunnel engine sing-box")) << read_file(err_file());
    std::string group;
    // A cgroup v2 line reads 0::/path, and dropping three characters leaves the path with its
    // leading slash.
    for (const auto& line : lines_of(read_file("/proc/" + pid + "/cgroup")))
        if (line.starts_with("0::")) group = line.substr(3);
    ASSERT_TRUE(group.starts_with("/corvane-app-")) << group;
    const fs::path mount = run("/bin/sh", {"-c", "findmnt -n -t cgroup2 -o TARGET"}).out;
    // Takes the first mount findmnt lists. The group loses its slash because joining an absolute
    // path would discard the mount folder.
    const fs::path group_folder = fs::path(mount.string().substr(0, mount.string().find('\n'))) / group.substr(1);
    EXPECT_TRUE(fs::is_directory(group_folder)) << group_folder;
    const std::string rules = run("/usr/sbin/nft", {"list", "ruleset"}).out;
    EXPECT_NE(rules.find(group.substr(1) + "\" counter"), std::string::npos) << rules;

    // SIGKILL leaves the engine no chance to tidy up or report, so the service has to notice the
    // loss itself.
    ASSERT_EQ(run("/bin/sh", {"-c", "kill -9 " + pid}).exit_code, 0);
    std::string lost;
    EXPECT_TRUE(eventually(
        [&] {
            lost = request(R"({"type":"GetStatus"})");
            return lost.find(R"("state":"error")") != std::string::npos;
        },
        kLossLimit));
    EXPECT_NE(lost.find(R"("error_message":"Connection lost: sing-box exited")"), std::string::npos) << lost;
    EXPECT_TRUE(said("sing-box disconnected"));
    // The control group is already gone after the loss, before any Disconnect is sent.
    EXPECT_FALSE(fs::exists(group_folder));

    const std::string disconnected = request(R"({"type":"Disconnect"})");
    EXPECT_TRUE(disconnected.starts_with(R"({"success":true,"status":{"state":"disconnected")")) << disconnected;
    // ip link show fails for a link that does not exist, so a non-zero exit proves the tunnel
    // interface is gone.
    EXPECT_NE(run("/bin/sh", {"-c", "ip link show corvane-tun"}).exit_code, 0);
}
