// The Xray tunnel with the fake engines: xray-core's loopback SOCKS port,
// then sing-box's real TUN interface, inside this test's own network
// namespace; failures, the cancel before the start, supervision and the
// two ways sing-box ends.

#include "support/machine.hpp"
#include "support/run_async.hpp"

#include "common/log.hpp"
#include "pipe/route_and_kill_switch_commands.hpp"
#include "tunnel/vpn_handler.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <thread>

#include "support/service_names.hpp"

namespace {

using namespace test_support;

constexpr uint16_t kSocksPort = 10817;
// A bound, not a pause: xray-core closes a connection as it accepts it.
constexpr auto kCloseLimit = std::chrono::seconds(10);

std::string xray_document(const std::string& inbounds) {
    return R"({"inbounds":)" + inbounds +
           R"(,"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"198.51.100.9","port":443}]}}]})";
}
const std::string kXray =
    xray_document(R"([{"protocol":"socks","listen":"127.0.0.1","port":)" + std::to_string(kSocksPort) + "}]");
std::string singbox_document(const std::string& tag, const std::string& interface_name = "corvane-tun") {
    return R"({"inbounds":[{"type":"tun","tag":")" + tag + R"(","interface_name":")" + interface_name +
           R"("}],"outbounds":[{"type":"socks"}]})";
}

bool interface_exists() { return run("/bin/sh", {"-c", "ip link show corvane-tun"}).exit_code == 0; }
// The index of the interface corvane-tun, or 0: the same index later means
// the very same device.
unsigned tun_index() { return if_nametoindex("corvane-tun"); }
// An administrator's TUN device of the tunnel's name: persistent, held by no
// process.
void make_administrators_tun() {
    ASSERT_EQ(run("/bin/sh", {"-c", "ip tuntap add dev corvane-tun mode tun"}).exit_code, 0);
}

// Connects to the SOCKS port and waits for xray-core to close first, which
// leaves its end of the connection waiting on that port once this one
// closes too.
bool closed_first_by_xray_core() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kSocksPort);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool closed = false;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
        pollfd wait{fd, POLLIN, 0};
        char byte = 0;
        closed = ::poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(kCloseLimit).count())) == 1 &&
                 ::recv(fd, &byte, 1, 0) == 0;
    }
    if (fd >= 0) ::close(fd);
    return closed;
}

class XrayTunnel : public ::testing::Test {
protected:
    std::unique_ptr<TempMachine> machine;
    std::shared_ptr<corvane_common::logging::MemorySink> log = std::make_shared<corvane_common::logging::MemorySink>();
    VpnHandler handler;
    fs::path folder;

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        ASSERT_EQ(run("/bin/sh", {"-c", "ip link set lo up"}).exit_code, 0);
        machine = std::make_unique<TempMachine>();
        corvane_common::logging::install(
            {corvane_common::logging::Filter::parse("debug"), corvane_common::logging::Colour::never, log});
        fs::create_directories(machine->data() / "control");
        fs::create_directories(machine->data() / "xray");
        handler.data_dir = machine->data();
        handler.wireguard_dir = machine->data() / "wireguard";
        handler.openvpn_dir = machine->data() / "openvpn";
        handler.xray_dir = machine->data() / "xray";
        handler.cancel_path = machine->data() / "control" / "cancel";
        handler.routes = RouteManager(machine->data() / "bypass_routes.txt");
        folder = machine->root() / "service";
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms(0755));
        for (const char* engine : {"xray", "sing-box"}) {
            fs::copy_file(build_dir() / "bin" / "fake-engines" / engine, folder / engine);
        }
        handler.service_folder = folder;
    }
    void TearDown() override {
        if (machine) (void)run_async(handler.disconnect(false));
        corvane_common::logging::install(corvane_common::logging::Config{});
    }

    bool logged(std::string_view m) const {
        auto all = log->messages();
        return std::find(all.begin(), all.end(), m) != all.end();
    }
    std::string logged_starting(std::string_view prefix) const {
        for (const auto& m : log->messages()) {
            if (m.starts_with(prefix)) return m;
        }
        return {};
    }
    bool exists(const char* name) const { return fs::exists(handler.xray_dir / name); }
    std::optional<std::string> error_of(const ipc::ServiceResponse& answer) const { return answer.error; }
};

}  // namespace

TEST_F(XrayTunnel, ConnectsIsSupervisedAndStopsGracefully) {
    auto answer = run_async(handler.connect_xray(singbox_document("tun-in"), kXray));
    ASSERT_TRUE(answer.success) << answer.error.value_or("");
    EXPECT_EQ(handler.state, ipc::ConnectionState::connected);
    EXPECT_TRUE(logged("sing-box TUN connected"));
    EXPECT_TRUE(interface_exists());
    for (const char* name :
         {"xray-config.json", "xray.log", "xray.pid", "config.json", "sing-box.log", "singbox.pid"}) {
        EXPECT_TRUE(exists(name)) << name;
    }
    EXPECT_EQ(read_file(handler.xray_dir / "xray-config.json"), kXray);
    EXPECT_EQ(handler.xray_loss_reason(), std::nullopt);

    // Asked to end, sing-box goes by itself and takes its interface along.
    const auto singbox = handler.singbox_child->process;
    EXPECT_FALSE(run_async(handler.stop_singbox()));
    EXPECT_TRUE(logged("sing-box disconnected"));
    EXPECT_EQ(singbox->try_wait().value_or(std::nullopt), std::optional<uint32_t>(143));
    EXPECT_FALSE(interface_exists());
    for (const char* name : {"xray-config.json", "xray.pid", "config.json", "sing-box.log", "singbox.pid"}) {
        EXPECT_FALSE(exists(name)) << name;
    }
}

// An administrator's route to the server is theirs: the connect does not
// take it over as its bypass route, and the teardown leaves it.
TEST_F(XrayTunnel, AnAdministratorsRouteToTheServerIsLeftAlone) {
    ASSERT_EQ(run("/bin/sh", {"-c",
                              "ip link add cv0 type veth peer name cv1 && ip link set cv0 up && ip link set cv1 up && "
                              "ip addr add 10.77.0.2/24 dev cv0 && ip route add default via 10.77.0.1 && "
                              "ip route add 198.51.100.9/32 via 10.77.0.3"})
                  .exit_code,
              0);
    auto answer = run_async(handler.connect_xray(singbox_document("tun-in"), kXray));
    ASSERT_TRUE(answer.success) << answer.error.value_or("");
    EXPECT_TRUE(
        logged("Endpoint bypass route failed (198.51.100.9 via 10.77.0.1): route add failed: The route "
               "addition failed: The object already exists."));
    EXPECT_TRUE(handler.routes.routes().empty());
    EXPECT_TRUE(run_async(handler.handle_disconnect()).success);
    EXPECT_EQ(run("/bin/sh", {"-c", "ip -4 route show 198.51.100.9"}).out, "198.51.100.9 via 10.77.0.3 dev cv0 \n");
}

// The connect routes the server itself; the app's bypass route for the same
// server afterwards is the service's own route again, not a refusal, and
// the teardown takes the one route out.
TEST_F(XrayTunnel, TheAppsBypassRouteForTheServerAfterTheConnectSucceeds) {
    ASSERT_EQ(run("/bin/sh", {"-c",
                              "ip link add cv0 type veth peer name cv1 && ip link set cv0 up && ip link set cv1 up && "
                              "ip addr add 10.77.0.2/24 dev cv0 && ip route add default via 10.77.0.1"})
                  .exit_code,
              0);
    const auto server_rows = [] { return run("/bin/sh", {"-c", "ip -4 route show 198.51.100.9"}).out; };
    ASSERT_TRUE(run_async(handler.connect_xray(singbox_document("tun-in"), kXray)).success);
    EXPECT_EQ(handler.routes.routes(), std::vector<std::string>{"198.51.100.9"});
    EXPECT_EQ(server_rows(), "198.51.100.9 via 10.77.0.1 dev cv0 proto 88 \n");

    auto answer = corvane_service::pipe::commands::add_bypass_routes(handler, {{"198.51.100.9"}, "10.77.0.1"});
    EXPECT_TRUE(answer.success) << answer.error.value_or("");
    EXPECT_EQ(handler.routes.routes(), std::vector<std::string>{"198.51.100.9"});
    EXPECT_EQ(server_rows(), "198.51.100.9 via 10.77.0.1 dev cv0 proto 88 \n");

    EXPECT_TRUE(run_async(handler.handle_disconnect()).success);
    EXPECT_EQ(server_rows(), "");
}

// A log that cannot be opened sends its stream to the null device; the
// start goes on.
TEST_F(XrayTunnel, EngineLogsThatCannotBeOpenedDoNotStopTheConnect) {
    fs::create_directories(handler.xray_dir / "xray.log");
    fs::create_directories(handler.xray_dir / "sing-box.log");
    auto answer = run_async(handler.connect_xray(singbox_document("tun-in"), kXray));
    ASSERT_TRUE(answer.success) << answer.error.value_or("");
    EXPECT_EQ(handler.state, ipc::ConnectionState::connected);
    EXPECT_TRUE(logged("sing-box TUN connected"));
    EXPECT_TRUE(fs::is_directory(handler.xray_dir / "xray.log"));
}

// A connection xray-core closed first waits on the SOCKS port for a while
// after both ends are gone: the next connect's xray-core takes the port all
// the same.
TEST_F(XrayTunnel, AConnectAfterAConnectionXrayCoreClosedFirstComesUp) {
    ASSERT_TRUE(run_async(handler.connect_xray(singbox_document("tun-in"), kXray)).success);
    ASSERT_TRUE(closed_first_by_xray_core());
    ASSERT_TRUE(run_async(handler.handle_disconnect()).success);
    auto answer = run_async(handler.connect_xray(singbox_document("tun-in"), kXray));
    EXPECT_TRUE(answer.success) << answer.error.value_or("");
    EXPECT_EQ(handler.state, ipc::ConnectionState::connected);
}

TEST_F(XrayTunnel, TheSupervisionSeesEitherEngineEnd) {
    ASSERT_TRUE(run_async(handler.connect_xray(singbox_document("tun-in"), kXray)).success);
    ASSERT_TRUE(handler.xray_child->process->terminate().has_value());
    ASSERT_TRUE(eventually([&] { return handler.xray_child->process->process().has_exited(); }));
    EXPECT_EQ(handler.xray_loss_reason(), "xray-core exited");
    ASSERT_TRUE(handler.singbox_child->process->terminate().has_value());
    ASSERT_TRUE(eventually([&] { return handler.singbox_child->process->process().has_exited(); }));
    EXPECT_EQ(handler.xray_loss_reason(), "sing-box exited");
}

TEST_F(XrayTunnel, ASingBoxThatIgnoresTheRequestIsEndedByForce) {
    ASSERT_TRUE(run_async(handler.connect_xray(singbox_document("stubborn"), kXray)).success);
    const auto singbox = handler.singbox_child->process;
    (void)run_async(handler.stop_singbox());
    EXPECT_EQ(singbox->try_wait().value_or(std::nullopt), std::optional<uint32_t>(1));
    EXPECT_FALSE(interface_exists());
}

TEST_F(XrayTunnel, ACancelBeforeTheStartWritesNothing) {
    write_file(handler.cancel_path, "");
    auto answer = run_async(handler.connect_xray(singbox_document("tun-in"), kXray));
    EXPECT_TRUE(answer.success);
    EXPECT_EQ(handler.state, ipc::ConnectionState::disconnected);
    EXPECT_TRUE(logged("Xray connect cancelled before start"));
    EXPECT_FALSE(fs::exists(handler.cancel_path));
    EXPECT_TRUE(fs::is_empty(handler.xray_dir));
}

TEST_F(XrayTunnel, AnXrayCoreThatExitsAtOnceShowsTheTailOfItsLog) {
    auto answer = run_async(handler.connect_xray(singbox_document("tun-in"), xray_document("[]")));
    EXPECT_EQ(error_of(answer), "xray-core SOCKS did not come up");
    const std::string tail = logged_starting("xray-core log (tail):\n");
    ASSERT_FALSE(tail.empty());
    const auto lines = lines_of(tail.substr(tail.find('\n') + 1));
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines.front(), "Xray 1.0 (fake) line 7");
    EXPECT_EQ(lines.back(), "Failed to start: main: failed to load config files: [<path> no inbound port");
    EXPECT_FALSE(exists("xray.pid"));
    EXPECT_FALSE(exists("xray-config.json"));
    EXPECT_TRUE(exists("xray.log"));
    EXPECT_FALSE(logged_starting("sing-box process started").size());
}

// A long line of the engine's (an inbound's tag the user chose) is cut
// where the tail quotes it, so the record's own bound never takes the last
// line, which says why the engine stopped.
TEST_F(XrayTunnel, ALongLineInTheTailLeavesItsLastLineWhole) {
    const std::string tag(5000, 'x');
    auto answer = run_async(
        handler.connect_xray(singbox_document("tun-in"),
                             xray_document(R"([{"protocol":"socks","listen":"127.0.0.1","tag":")" + tag + R"("}])")));
    EXPECT_EQ(error_of(answer), "xray-core SOCKS did not come up");
    const std::string tail = logged_starting("xray-core log (tail):\n");
    const auto lines = lines_of(tail.substr(tail.find('\n') + 1));
    ASSERT_EQ(lines.size(), 20u) << tail;
    EXPECT_TRUE(lines[18].starts_with("Xray 1.0 (fake) inbound xxx")) << lines[18];
    EXPECT_LT(lines[18].size(), 200u);
    EXPECT_EQ(lines.back(), "Failed to start: main: failed to load config files: [<path> no inbound port");
}

// The probe would reach another process's listener before xray-core fails
// its own bind: that listener is not the tunnel.
TEST_F(XrayTunnel, ASquatterOnTheSocksPortIsNotTheTunnel) {
    const int squatter = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kSocksPort);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(squatter, 64), 0);
    auto answer = run_async(handler.connect_xray(singbox_document("tun-in"), kXray));
    ::close(squatter);
    EXPECT_EQ(error_of(answer), "xray-core SOCKS did not come up");
    EXPECT_TRUE(logged_starting("sing-box process started").empty());
}

TEST_F(XrayTunnel, ASingBoxThatExitsEarlyFailsAfterTheWholeWait) {
    auto answer = run_async(handler.connect_xray(singbox_document("exit"), kXray));
    EXPECT_EQ(error_of(answer), "sing-box TUN did not come up within 20 seconds");
    EXPECT_TRUE(logged("sing-box exited early with status: exit code: 3"));
    EXPECT_EQ(logged_starting("sing-box log (tail):\n"),
              "sing-box log (tail):\nINFO sing-box (fake) started, tag exit\nFATAL start service: fake refusal");
    EXPECT_FALSE(exists("config.json"));
    EXPECT_FALSE(exists("sing-box.log"));
    EXPECT_TRUE(exists("singbox.pid"));
    EXPECT_FALSE(handler.xray_child);
    EXPECT_FALSE(handler.singbox_child);
}

// An administrator's corvane-tun that is there before the connect is not the
// tunnel, whatever the sing-box document names: the connect says so before
// sing-box starts, and neither the failure nor the Disconnect touches it.
TEST_F(XrayTunnel, AnAdministratorsTunOfTheNameIsNeverTheTunnel) {
    make_administrators_tun();
    const unsigned administrators = tun_index();
    ASSERT_NE(administrators, 0u);
    for (const char* name : {"corvane-tun", "cv-user"}) {
        SCOPED_TRACE(name);
        auto answer = run_async(handler.connect_xray(singbox_document("tun-in", name), kXray));
        EXPECT_EQ(error_of(answer), "TUN interface corvane-tun already exists and is not this tunnel's");
        EXPECT_EQ(handler.state, ipc::ConnectionState::error);
        EXPECT_TRUE(logged_starting("sing-box process started").empty());
        EXPECT_FALSE(handler.xray_child);
        EXPECT_TRUE(run_async(handler.handle_disconnect()).success);
        EXPECT_EQ(handler.state, ipc::ConnectionState::disconnected);
        EXPECT_EQ(tun_index(), administrators);
        EXPECT_TRUE(logged_starting("Removing our wintun device").empty());
    }
}

// A corvane-tun that turns up after sing-box started but that sing-box does
// not hold (it brought up the document's own name) is not the tunnel
// either: the wait runs out, and the teardown leaves that device alone.
TEST_F(XrayTunnel, ADeviceOfTheNameThatSingBoxDoesNotHoldIsNotTheTunnel) {
    std::thread administrator([&] {
        // sing-box is running once its interface is there.
        if (eventually([] { return if_nametoindex("cv-user") != 0; }, std::chrono::seconds(15))) {
            make_administrators_tun();
        }
    });
    auto answer = run_async(handler.connect_xray(singbox_document("tun-in", "cv-user"), kXray));
    administrator.join();
    const unsigned administrators = tun_index();
    ASSERT_NE(administrators, 0u);
    EXPECT_EQ(error_of(answer), "sing-box TUN did not come up within 20 seconds");
    EXPECT_TRUE(logged("sing-box is running but TUN interface not found"));
    EXPECT_FALSE(handler.singbox_tun);
    EXPECT_TRUE(run_async(handler.handle_disconnect()).success);
    EXPECT_EQ(tun_index(), administrators);
    EXPECT_TRUE(logged_starting("Removing our wintun device").empty());
}

// The device sing-box brought up is the one the teardown removes when
// sing-box leaves it behind, and the supervision counts only it.
TEST_F(XrayTunnel, TheTeardownRemovesTheDeviceSingBoxLeftBehind) {
    ASSERT_TRUE(run_async(handler.connect_xray(singbox_document("persistent"), kXray)).success);
    ASSERT_TRUE(handler.singbox_tun.has_value());
    EXPECT_EQ(handler.xray_loss_reason(), std::nullopt);
    EXPECT_TRUE(run_async(handler.stop_singbox()));
    EXPECT_FALSE(interface_exists());
    EXPECT_FALSE(handler.singbox_tun);
}

// A start given up (cancelled during the wait) has recorded no device yet:
// the one its sing-box holds goes with it all the same, or it would refuse
// every later connect as another's.
TEST_F(XrayTunnel, ADeviceHeldByASingBoxStoppedBeforeItWasRecordedGoesWithIt) {
    ASSERT_TRUE(run_async(handler.connect_xray(singbox_document("persistent"), kXray)).success);
    handler.singbox_tun.reset();
    EXPECT_TRUE(run_async(handler.stop_singbox()));
    EXPECT_FALSE(interface_exists());
    EXPECT_TRUE(run_async(handler.connect_xray(singbox_document("tun-in"), kXray)).success);
}
