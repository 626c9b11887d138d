// The service in console mode inside a network namespace of this test
// process: bypass routes over the pipe, and what a restart does with a
// kill switch, the bridge, orphaned engines, a TUN device and recorded
// routes.

#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/tun_devices.hpp"
#include "support/machine.hpp"

#include <net/if.h>
#include <sched.h>

#include <gtest/gtest.h>

namespace {

using namespace test_support;

// Bounds, not pauses: a sanitized build on a loaded machine starts slowly.
constexpr auto kStartLimit = 30s;
constexpr auto kStopLimit = 30s;

// What the service writes for an engine it started: the id, and the start
// that only that process has.
std::string pid_record_of(pid_t pid) {
    // The result has two lines, the decimal id and then the start identity. If the process cannot
    // be opened or has no identity, the second line stays empty, so call this only while the
    // process is running.
    std::string identity;
    if (auto process = platform::process::Process::open(pid)) identity = process->start_identity().value_or("");
    return std::to_string(pid) + "\n" + identity;
}

// Only standard output comes back; the exit code and error text are dropped. The route checks rely
// on `ip route show` printing nothing when no route matches, so an empty string is read as "no
// such route".
std::string run_shell(const std::string& command) {
    auto result = run("/bin/sh", {"-c", command}, 10s);
    return result.out;
}

// GoogleTest builds a new fixture for each test, so the run counter, the binary path and the
// temporary machine start afresh. State that has to survive a restart lives in the machine's data
// folder and in the network namespace, and both last across several start() calls within one test.
class ServiceInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        // The calling thread moves into an empty network namespace, and processes it starts later
        // inherit it. Routes and devices made by one test are thus unseen by the next and by the
        // host, which is also why no test deletes its leftovers at the end.
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        ASSERT_EQ(std::system("ip link set lo up && ip link add cv0 type veth peer name cv1 && "
                              "ip addr add 192.0.2.1/24 dev cv0 && ip link set cv0 up && ip link set cv1 up"),
                  0);
        machine_ = std::make_unique<TempMachine>();
    }

    // Returns once the log of this run shows the pipe is being served, so a request can follow
    // directly. The previous service must have ended before the call: the new process is created
    // before the old Background object is destroyed.
    void start() {
        // Counted up before the process starts, because the output file names are built from it:
        // the first run writes out.1 and err.1, the second out.2 and err.2.
        ++runs_;
        service_ = std::make_unique<Background>(binary_, std::vector<std::string>{"--console"}, out_file(), err_file());
        ASSERT_TRUE(eventually([&] { return machine_->pipe_serving(read_file(err_file())); }, kStartLimit))
            << read_file(err_file());
    }
    // An exit code of 0 is required, so a service that hangs, crashes or reports an error on the
    // way out fails the test here.
    void stop() {
        service_->signal(SIGINT);
        ASSERT_EQ(service_->wait(kStopLimit), 0) << read_file(err_file());
    }
    // SIGKILL cannot be caught, so the service gets no chance to remove routes, files or engines.
    // Only the end of the process is checked, as there is no clean exit code to expect.
    void kill_hard() {
        service_->signal(SIGKILL);
        ASSERT_TRUE(service_->wait(kStopLimit).has_value());
    }

    fs::path out_file() const { return machine_->root() / ("out." + std::to_string(runs_)); }
    fs::path err_file() const { return machine_->root() / ("err." + std::to_string(runs_)); }
    // Reads the file again on every call and sees only the latest run, so messages of an earlier
    // run cannot satisfy a check made after a restart.
    std::vector<std::string> messages() const { return log_messages(read_file(err_file())); }

    // The command is pasted into the envelope as it stands, so it must be valid JSON, for example
    // {"type":"GetStatus"}. The token is read anew for each request, so the service must already
    // have written it.
    std::string request(const std::string& command) {
        const std::string token = read_file(machine_->data() / "ipc_token");
        auto answer = run(
            ipc_send_binary(),
            {machine_->pipe_socket().string(), R"({"version":1,"token":")" + token + R"(","command":)" + command + "}"},
            20s);
        EXPECT_EQ(answer.exit_code, 0) << answer.err;
        // Drops the last character, the line end after the answer, so that tests can compare the
        // whole answer exactly.
        return answer.out.empty() ? "" : answer.out.substr(0, answer.out.size() - 1);
    }

    // Gives the first line of the tool's answer, such as "block" or "permit". When there is no
    // output the error text is returned instead, so a failed comparison shows why the tool did not
    // answer.
    std::string decide(const std::string& remote, const std::string& port, const std::string& proto) {
        auto result = run(tools_dir() / "wfp",
                          {"decide", "--layer", "connect-v4", "--remote", remote, "--port", port, "--proto", proto});
        return result.out.empty() ? result.err : result.out.substr(0, result.out.find('\n'));
    }

    // `kill_switch.json` as the service writes it, dated to this boot.
    void save_kill_switch_for_this_boot() {
        using namespace std::chrono;
        // The boot moment is the wall clock minus the uptime: at 1,700,000,000 with 5,000 seconds
        // since boot it is 1,699,995,000. Both values are cut to whole seconds first, so a later
        // calculation can differ by a second.
        const auto now = duration_cast<seconds>(platform::clock::wall_now().time_since_epoch()).count();
        const auto since_boot = duration_cast<seconds>(platform::clock::since_boot()).count();
        save_kill_switch_booted_at(now - since_boot);
    }
    // Takes seconds since the Unix epoch. Call it before start(), since the saved file is looked
    // at during startup; the data folder is created here because the service may not have run yet.
    void save_kill_switch_booted_at(int64_t boot_unix) {
        fs::create_directories(machine_->data());
        write_file(machine_->data() / "kill_switch.json",
                   R"({"bypass_ips":["192.0.2.50"],"allow_split_tunnel":false,"tunnel_interface":"",)"
                   R"("endpoint_ip":"198.51.100.7","endpoint_port":443,"boot_unix":)" +
                       std::to_string(boot_unix) + "}");
    }

    // Runs the service from a folder of the test's own, beside which engine
    // files can be put; the host tools stay the built ones.
    fs::path own_service_folder() {
        const fs::path folder = machine_->root() / "service";
        fs::create_directories(folder);
        // A real copy, not a link: /proc/<pid>/exe shows the target of a link, which would lead
        // back to the build folder. The copy throws if the file exists, so call this once per
        // test, and before start(), which uses the path set below.
        fs::copy_file(service_binary(), folder / "corvane-service");
        fs::create_directory_symlink(tools_dir(), folder / "tools");
        binary_ = folder / "corvane-service";
        return folder;
    }

    static std::vector<std::string> starting_with(const std::vector<std::string>& lines, std::string_view start) {
        std::vector<std::string> out;
        for (const auto& line : lines) {
            if (line.starts_with(start)) out.push_back(line);
        }
        return out;
    }

    // Returns lines.size() when nothing matches, so "less than size" means found and "equal to
    // size" means absent. When two positions are compared, the later one also needs its own check
    // against size, because a missing line sorts after every real one.
    static size_t index_of(const std::vector<std::string>& lines, std::string_view start) {
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].starts_with(start)) return i;
        }
        return lines.size();
    }

    // Members are destroyed in reverse order, so the service object goes before the machine whose
    // folder holds its output files.
    std::unique_ptr<TempMachine> machine_;
    std::unique_ptr<Background> service_;
    fs::path binary_ = service_binary();
    int runs_ = 0;
};

}  // namespace

TEST_F(ServiceInNamespace, BypassRoutesOverThePipe) {
    start();
    EXPECT_EQ(request(R"({"type":"AddBypassRoute","ip":"198.51.100.7","gateway":"192.0.2.2"})"), R"({"success":true})");
    EXPECT_NE(run_shell("ip route show 198.51.100.7").find("via 192.0.2.2"), std::string::npos);
    EXPECT_EQ(read_file(machine_->data() / "bypass_routes.txt"), "198.51.100.7");

    // Only routes the service added itself can be removed through the pipe; another address gets
    // an error.
    EXPECT_EQ(request(R"({"type":"RemoveBypassRoute","ip":"203.0.113.5"})"),
              R"({"success":false,"error":"Route 203.0.113.5 was not added by Corvane"})");
    // A leading zero is refused, not interpreted: some parsers read 010 as octal 8, others as 10,
    // so the address would be ambiguous.
    EXPECT_EQ(request(R"({"type":"RemoveBypassRoute","ip":"010.0.0.1"})"),
              R"({"success":false,"error":"Invalid IP address: 010.0.0.1"})");
    EXPECT_EQ(
        request(R"({"type":"AddBypassRoutes","ips":["203.0.113.9","1.2.3","203.0.113.10"],"gateway":"192.0.2.2"})"),
        R"({"success":false,"error":"Invalid IP address: 1.2.3"})");
    // One bad entry makes the whole answer a failure, yet the valid addresses before and after it
    // are still added and recorded. The file has one address per line and no line end after the
    // last.
    EXPECT_EQ(read_file(machine_->data() / "bypass_routes.txt"), "198.51.100.7\n203.0.113.9\n203.0.113.10");

    const std::string disconnected = request(R"({"type":"Disconnect"})");
    EXPECT_TRUE(disconnected.starts_with(R"({"success":true,"status":{"state":"disconnected")")) << disconnected;
    EXPECT_EQ(run_shell("ip route show 198.51.100.7"), "");
    EXPECT_EQ(run_shell("ip route show 203.0.113.9"), "");
    EXPECT_FALSE(fs::exists(machine_->data() / "bypass_routes.txt"));
    stop();
}

TEST_F(ServiceInNamespace, KillSwitchOfThisBootSurvivesRestarts) {
    save_kill_switch_for_this_boot();
    start();
    auto first = messages();
    EXPECT_LT(index_of(first, "Kill switch re-armed after a service restart"), first.size()) << read_file(err_file());
    EXPECT_NE(request(R"({"type":"GetStatus"})").find(R"("kill_switch_active":true)"), std::string::npos);
    // The transition set: the server and DNS to the fixed resolvers pass,
    // everything else public is blocked.
    EXPECT_EQ(decide("203.0.113.1", "443", "tcp"), "block");
    EXPECT_EQ(decide("198.51.100.7", "443", "tcp"), "permit");
    EXPECT_EQ(decide("1.1.1.1", "53", "udp"), "permit");
    // The exception for the resolver covers UDP only; the same address and port over TCP stay
    // blocked.
    EXPECT_EQ(decide("1.1.1.1", "53", "tcp"), "block");

    // A stop leaves only the bridge, which still blocks with no service.
    stop();
    EXPECT_EQ(decide("203.0.113.1", "443", "tcp"), "block");

    // The next start re-arms the saved kill switch before it removes the bridge.
    start();
    auto second = messages();
    const size_t rearmed = index_of(second, "Kill switch re-armed after a service restart");
    const size_t bridge_removed = index_of(second, "Kill switch bridge removed");
    // The first check alone would also pass if the bridge message were missing, since its position
    // would then be the size of the list. The second one rules that out.
    EXPECT_LT(rearmed, bridge_removed) << read_file(err_file());
    EXPECT_LT(bridge_removed, second.size()) << read_file(err_file());

    EXPECT_EQ(request(R"({"type":"DisableKillSwitch"})"), R"({"success":true})");
    EXPECT_NE(request(R"({"type":"GetStatus"})").find(R"("kill_switch_active":false)"), std::string::npos);
    EXPECT_EQ(decide("203.0.113.1", "443", "tcp"), "permit");
    EXPECT_FALSE(fs::exists(machine_->data() / "kill_switch.json"));
    stop();
}

TEST_F(ServiceInNamespace, TermAndHangUpStopLikeCtrlCAndLeaveTheBridge) {
    for (int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        // Written anew in each round, so both signals begin with the same saved state whatever the
        // round before left behind.
        save_kill_switch_for_this_boot();
        start();
        // Without an active kill switch at this point, the checks after the signal would say
        // nothing about the handover to the bridge.
        ASSERT_NE(request(R"({"type":"GetStatus"})").find(R"("kill_switch_active":true)"), std::string::npos);
        service_->signal(signal);
        ASSERT_EQ(service_->wait(kStopLimit), 0) << read_file(err_file());
        auto said = messages();
        EXPECT_LT(index_of(said, "Ctrl+C received, shutting down..."), said.size()) << read_file(err_file());
        EXPECT_LT(index_of(said, "Service stopped cleanly"), said.size()) << read_file(err_file());
        EXPECT_FALSE(fs::exists(machine_->pipe_socket()));
        EXPECT_EQ(decide("203.0.113.1", "443", "tcp"), "block");
    }
}

TEST_F(ServiceInNamespace, StartAfterAHardKillCleansUp) {
    start();
    EXPECT_EQ(request(R"({"type":"AddBypassRoute","ip":"198.51.100.9","gateway":"192.0.2.2"})"), R"({"success":true})");
    kill_hard();
    // The route has to outlive the killed service, otherwise the later check that the next start
    // removed it would prove nothing.
    ASSERT_NE(run_shell("ip route show 198.51.100.9"), "");

    // Engines a crashed run left: one of ours, and a PID file that now names
    // a foreign process.
    const fs::path engine = machine_->root() / "openvpn";
    // A copy of sleep under the engine's name gives a live process whose executable path looks
    // like an engine but which does nothing.
    fs::copy_file("/bin/sleep", engine);
    Background orphan(engine, {"60"}, "/dev/null", "/dev/null");
    Background foreign("/bin/sleep", {"60"}, "/dev/null", "/dev/null");
    ASSERT_TRUE(
        eventually([&] { return fs::read_symlink("/proc/" + std::to_string(orphan.pid()) + "/exe") == engine; }));
    write_file(machine_->data() / "openvpn" / "openvpn.pid", pid_record_of(orphan.pid()));
    // This record has the id alone, without a start identity, and the id belongs to /bin/sleep, so
    // the service must leave the process running.
    write_file(machine_->data() / "xray" / "xray.pid", std::to_string(foreign.pid()));
    save_kill_switch_for_this_boot();
    write_file(machine_->data() / "kill_switch.json", R"({"bypass_ips":[]})");  // unreadable
    // An OpenVPN tunnel's routes that outlived its device, beside the
    // administrator's of the same prefixes.
    ASSERT_EQ(std::system("ip route add 203.0.113.0/24 via 192.0.2.2 proto 89 && "
                          "ip route add unreachable 10.9.0.0/16 metric 1 proto 89 && "
                          "ip route add 203.0.113.0/24 via 192.0.2.2 metric 5 proto static && "
                          "ip route add 10.9.0.0/16 via 192.0.2.2 metric 20 && "
                          "ip -6 route add unreachable 2000::/4 metric 1025 proto 89"),
              0);

    start();
    auto log = messages();
    EXPECT_LT(index_of(log, "Saved kill switch unreadable, dropping it: missing field `allow_split_tunnel`"),
              log.size());
    EXPECT_LT(index_of(log, "Killed an orphaned OpenVPN process"), log.size()) << read_file(err_file());
    EXPECT_LT(index_of(log, "PID " + std::to_string(foreign.pid()) + " from Some(\"xray.pid\") is not our xray.exe"),
              log.size());
    EXPECT_LT(index_of(log, "Removed a bypass route left by a previous run: 198.51.100.9"), log.size());
    // The orphan is a child of this test, so waiting collects it: a value means it has ended. For
    // the foreign process, no value after 100 ms means it is still running.
    EXPECT_TRUE(orphan.wait(5s).has_value());
    EXPECT_FALSE(foreign.wait(100ms).has_value());
    EXPECT_EQ(run_shell("ip route show 198.51.100.9"), "");
    // The routes marked proto 89 are gone, while those with the same prefixes and another origin
    // remain. The IPv6 query adds no output, and the blank before each line end is part of what
    // `ip` prints.
    EXPECT_EQ(run_shell("ip route show 203.0.113.0/24; ip route show 10.9.0.0/16; ip -6 route show 2000::/4"),
              "203.0.113.0/24 via 192.0.2.2 dev cv0 proto static metric 5 \n"
              "10.9.0.0/16 via 192.0.2.2 dev cv0 metric 20 \n");
    EXPECT_FALSE(fs::exists(machine_->data() / "bypass_routes.txt"));
    EXPECT_FALSE(fs::exists(machine_->data() / "openvpn" / "openvpn.pid"));
    EXPECT_FALSE(fs::exists(machine_->data() / "kill_switch.json"));
    stop();
}

TEST_F(ServiceInNamespace, AKillSwitchSavedInAnEarlierBootIsDropped) {
    save_kill_switch_booted_at(1'000'000'000);  // September 2001
    start();
    auto log = messages();
    EXPECT_LT(index_of(log, "Saved kill switch is from a previous boot, dropping it"), log.size())
        << read_file(err_file());
    // Equal to the size means the message is absent: the old file must be dropped without being
    // armed first.
    EXPECT_EQ(index_of(log, "Kill switch re-armed"), log.size());
    EXPECT_FALSE(fs::exists(machine_->data() / "kill_switch.json"));
    EXPECT_NE(request(R"({"type":"GetStatus"})").find(R"("kill_switch_active":false)"), std::string::npos);
    EXPECT_EQ(decide("203.0.113.1", "443", "tcp"), "permit");
    stop();
}

// Routes a previous run left bear our mark; an administrator's route to a
// recorded address, beside one of ours or alone, is theirs and stays.
TEST_F(ServiceInNamespace, OnlyAddressLinesOfTheRouteRecordAreDeleted) {
    // Address .9 has a marked route and an administrator's, kept apart by metric; .10 has only a
    // marked one, and .11 only an administrator's.
    ASSERT_EQ(std::system("ip route add 198.51.100.9 via 192.0.2.2 proto 88 && "
                          "ip route add 198.51.100.10 via 192.0.2.2 proto 88 && "
                          "ip route add 198.51.100.9 via 192.0.2.3 metric 50 && "
                          "ip route add 198.51.100.11 via 192.0.2.2"),
              0);
    fs::create_directories(machine_->data());
    // A blank line, a host name, a leading zero, one address with blanks
    // around it, and one that only an administrator routes.
    write_file(machine_->data() / "bypass_routes.txt",
               "\n   \nvpn.example.com\n198.051.100.10\n  198.51.100.9\r\n198.51.100.11");

    start();
    // A message appears for .11 too, although its only route is kept, so the messages alone do not
    // show what was deleted and the route checks below are needed.
    EXPECT_EQ(starting_with(messages(), "Removed a bypass route left by a previous run: "),
              (std::vector<std::string>{"Removed a bypass route left by a previous run: 198.51.100.9",
                                        "Removed a bypass route left by a previous run: 198.51.100.11"}))
        << read_file(err_file());
    EXPECT_EQ(run_shell("ip route show 198.51.100.9"), "198.51.100.9 via 192.0.2.3 dev cv0 metric 50 \n");
    EXPECT_EQ(run_shell("ip route show 198.51.100.10"), "198.51.100.10 via 192.0.2.2 dev cv0 proto 88 \n");
    EXPECT_EQ(run_shell("ip route show 198.51.100.11"), "198.51.100.11 via 192.0.2.2 dev cv0 \n");
    EXPECT_FALSE(fs::exists(machine_->data() / "bypass_routes.txt"));
    stop();
}

// At start a device of the tunnel's name goes only when the orphaned
// sing-box that is ended held it: an administrator's device stays, with no
// sing-box to end and with one that brought up no device of that name.
TEST_F(ServiceInNamespace, ASingBoxOrphanTakesOnlyItsOwnTunDeviceWithIt) {
    const fs::path folder = own_service_folder();
    const fs::path engine = folder / "sing-box";
    fs::copy_file(build_dir() / "bin" / "fake-engines" / "sing-box", engine);
    // Both orphans get a config with the same interface name and differ only in the tag. With
    // "no-tun" the engine is expected to hold no device, with "persistent" to bring one up that
    // outlives it.
    const auto orphan_of = [&](const std::string& tag) {
        const fs::path config = machine_->root() / (tag + ".json");
        write_file(config, R"({"inbounds":[{"type":"tun","tag":")" + tag + R"(","interface_name":"corvane-tun"}]})");
        auto orphan = std::make_unique<Background>(engine, std::vector<std::string>{"run", "-c", config.string()},
                                                   "/dev/null", "/dev/null");
        // EXPECT is used because ASSERT returns without a value, which a lambda that returns the
        // orphan cannot do. The wait covers the time between fork and exec, when the link still
        // names the test's own binary.
        EXPECT_TRUE(
            eventually([&] { return fs::read_symlink("/proc/" + std::to_string(orphan->pid()) + "/exe") == engine; }));
        return orphan;
    };
    const auto removals = [&] { return starting_with(messages(), "Removing our wintun device"); };

    ASSERT_EQ(std::system("ip tuntap add dev corvane-tun mode tun"), 0);
    // The index is kept because a device deleted and created again under the same name would get a
    // different one; the name alone could not show that the device was left untouched.
    const unsigned administrators = if_nametoindex("corvane-tun");
    ASSERT_NE(administrators, 0u);
    start();
    stop();
    EXPECT_TRUE(removals().empty());
    auto stranger = orphan_of("no-tun");
    write_file(machine_->data() / "xray" / "singbox.pid", pid_record_of(stranger->pid()));
    start();
    EXPECT_LT(index_of(messages(), "Killed an orphaned sing-box process"), messages().size()) << read_file(err_file());
    EXPECT_TRUE(removals().empty());
    EXPECT_TRUE(stranger->wait(5s).has_value());
    EXPECT_EQ(if_nametoindex("corvane-tun"), administrators);
    stop();
    // The name has to be free before the next orphan can bring up a device of its own under it.
    ASSERT_EQ(std::system("ip link delete corvane-tun"), 0);

    // The device an orphan of ours brought up and left behind goes with it.
    auto owner = orphan_of("persistent");
    // Waits until the orphan really holds a device; only then can the GUID be read. It must be
    // read before start(), which is expected to remove the device.
    ASSERT_TRUE(eventually([&] { return !platform::tun_devices::held_by(owner->pid()).empty(); }));
    const auto guid = platform::tun_devices::interface_guid("corvane-tun");
    ASSERT_TRUE(guid.has_value());
    write_file(machine_->data() / "xray" / "singbox.pid", pid_record_of(owner->pid()));
    start();
    auto log = messages();
    const size_t killed = index_of(log, "Killed an orphaned sing-box process");
    const size_t removing =
        index_of(log, "Removing our wintun device: SWD\\WINTUN\\" + platform::tun_devices::guid_text(*guid));
    // The engine must be ended before its device is removed, and the check below makes sure the
    // removal message exists at all.
    EXPECT_LT(killed, removing) << read_file(err_file());
    EXPECT_LT(removing, log.size());
    EXPECT_TRUE(owner->wait(5s).has_value());
    EXPECT_EQ(if_nametoindex("corvane-tun"), 0u);
    EXPECT_FALSE(fs::exists(machine_->data() / "xray" / "singbox.pid"));
    stop();
}

TEST_F(ServiceInNamespace, SecondCopyLeavesTheRunningServiceAlone) {
    start();
    EXPECT_EQ(request(R"({"type":"AddBypassRoute","ip":"198.51.100.7","gateway":"192.0.2.2"})"), R"({"success":true})");
    const std::string token = read_file(machine_->data() / "ipc_token");

    auto second = run(service_binary(), {"--console"}, 15s);
    // The second copy ends by itself with code 0 even though it could not create the pipe.
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_NE(second.err.find("Failed to create initial pipe: "), std::string::npos) << second.err;
    // The second copy must give up before the cleanup of stale state, which would otherwise hit
    // the route and record of the running service.
    EXPECT_EQ(second.err.find("Cleaning up stale VPN state"), std::string::npos) << second.err;

    // The running service keeps its token, its route and its record.
    EXPECT_EQ(read_file(machine_->data() / "ipc_token"), token);
    EXPECT_TRUE(request(R"({"type":"GetStatus"})").starts_with(R"({"success":true,"status":)"));
    EXPECT_NE(run_shell("ip route show 198.51.100.7"), "");
    EXPECT_EQ(read_file(machine_->data() / "bypass_routes.txt"), "198.51.100.7");
    stop();
}
