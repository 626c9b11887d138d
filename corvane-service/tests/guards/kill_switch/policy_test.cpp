// Which set is in force after each event of a tunnel's life.

#include "engines/locate.hpp"
#include "guard_fixture.hpp"
#include "pipe/route_and_kill_switch_commands.hpp"
#include "platform/process.hpp"
#include "platform/tun_devices.hpp"
#include "support/machine.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <fmt/format.h>

#include <sys/stat.h>
#include <fstream>

#include "support/service_names.hpp"

namespace guards_test {
namespace {

using KillSwitchPolicy = GuardTest;

// What the platform's filters show, as opposed to what the handler believes. The table states one
// of these per row, and the loop compares the handler's own `is_active()` against it as well.
enum class Set { none, transition, tunnel };

// Recognises a set by one marker filter: the DNS permit that carries "(transition)", or the permit
// for traffic out through the tunnel. The match is on the exact name, so renaming either filter in
// the guard makes its set read as `none` here. A snapshot holding both markers counts as `tunnel`.
Set set_in_force(const pw::Snapshot& s) {
    bool transition = false, tunnel = false;
    for (const auto& f : s.filters) {
        transition |= f.filter.name == "Corvane: Permit DNS 1.1.1.1 (transition)";
        tunnel |= f.filter.name == "Corvane: Permit VPN Tunnel Out";
    }
    return tunnel ? Set::tunnel : transition ? Set::transition : Set::none;
}

// Gives a failed comparison a readable word, since `Set` has no stream operator of its own.
const char* set_name(Set s) { return s == Set::none ? "none" : s == Set::transition ? "transition" : "tunnel"; }

// A real OpenVPN in this process's network namespace, holding a TUN device
// of its own and reaching no peer: the device of an OpenVPN tunnel, as the
// kill switch sees it. It ends with the value.
class HeldOpenVpn {
public:
    // Nothing is thrown when OpenVPN fails to start or brings up no device. The value is then left
    // with an empty `device_`, so a test has to assert on `device()` before it relies on the
    // object.
    HeldOpenVpn() {
        platform::process::SpawnOptions options;
        options.program = "/usr/sbin/openvpn";
        // `--dev tun` leaves the device number to the system, which is why the name has to be
        // looked up afterwards. `--nobind` avoids a fixed local port, so another OpenVPN on the
        // machine cannot clash with this one.
        options.args = {"--dev",    "tun",       "--ifconfig", "10.200.0.1", "10.200.0.2",
                        "--remote", "127.0.0.1", "--nobind",   "--verb",     "0"};
        // With all three streams on null, the child cannot block on a pipe that nobody reads or
        // mix its output into the test's.
        options.stdin_stream = platform::process::Stdio::null();
        options.stdout_stream = platform::process::Stdio::null();
        options.stderr_stream = platform::process::Stdio::null();
        auto started = platform::process::spawn(options);
        if (!started) return;
        // Shared ownership lets a handler take a copy of `child_` that refers to this same
        // process. Resetting the handler's copy does not end OpenVPN while this object still holds
        // its own.
        child_.process = std::make_shared<platform::process::Child>(std::move(*started));
        (void)test_support::eventually([&] {
            // The device appears some time after the spawn, so the process id is polled until it
            // holds one. If the wait runs out, the discarded result still shows as an empty
            // `device_`.
            const auto held = platform::tun_devices::held_by(child_.process->pid());
            if (!held.empty()) device_ = held.front().name;
            return !device_.empty();
        });
    }
    // `process` is null when the spawn failed, hence the check. Copies held by handlers point to
    // the same process, so a handler must not count on its OpenVPN once this value is gone.
    ~HeldOpenVpn() {
        if (child_.process) (void)child_.process->terminate_and_wait();
    }
    // A copy's destructor would terminate the process that the other value still reports as
    // running.
    HeldOpenVpn(const HeldOpenVpn&) = delete;
    HeldOpenVpn& operator=(const HeldOpenVpn&) = delete;

    [[nodiscard]] const corvane_service::engines::EngineChild& child() const { return child_; }
    // Empty when OpenVPN did not bring its device up.
    [[nodiscard]] const std::string& device() const { return device_; }

private:
    corvane_service::engines::EngineChild child_;
    std::string device_;
};

// Sets the handler's fields as a finished OpenVPN connect leaves them, without touching a filter;
// `cover` or a request has to follow. Leaving out `iface` means the real device, while an empty
// string is kept as an empty name, because `value_or` replaces just a missing value. With no
// stored request, the interface has nowhere to go and is skipped.
void connected_openvpn(VpnHandler& h, const HeldOpenVpn& openvpn, std::optional<std::string> iface = std::nullopt) {
    h.state = corvane_common::ipc::ConnectionState::connected;
    h.protocol = corvane_common::ipc::TunnelProtocol::openvpn;
    h.openvpn_child = openvpn.child();
    if (h.kill_switch_request) h.kill_switch_request->tunnel_interface = iface.value_or(openvpn.device());
}

// The refusal text as the guard words it. It is compared on its own as an answer's error and also
// inside the longer log line written when a new tunnel cannot be covered.
std::string not_the_tunnels(std::string_view alias) {
    return fmt::format("Interface '{}' is not this tunnel's", alias);
}

// The OpenVPN tunnel's device is one a real OpenVPN holds: this test runs
// in a network namespace of its own.
TEST_F(KillSwitchPolicy, EventTable) {
    // Has to come before OpenVPN starts, so that the child inherits the new namespace and creates
    // its device there.
    ASSERT_TRUE(enter_namespace_with_tunnels());
    const HeldOpenVpn openvpn;
    ASSERT_FALSE(openvpn.device().empty());
    using H = VpnHandler;
    // One row. The loop builds a new handler, runs `before`, then `event`, and checks what is left
    // in the handler, on the platform and on disk.
    struct Event {
        const char* what;
        std::function<void(H&)> before;  // the state the event finds
        std::function<void(H&)> event;
        // Whether the handler still holds a request. It varies independently of the set: a refused
        // EnableKillSwitch leaves a tunnel set in force with no request behind it.
        bool request_after;
        Set set_after;
    };
    // A request and a known server in memory, with no filter added yet.
    const auto stored = [&](H& h) {
        h.kill_switch_request = KillSwitchRequest{{ip("198.51.100.1")}, openvpn.device(), false};
        h.endpoint_ip = ip("203.0.113.7");
        h.endpoint_port = 443;
    };
    // The point a connect has reached before its outcome is known: request stored, transition set
    // in force.
    const auto in_transition = [&](H& h) {
        stored(h);
        kill_switch::transition_policy(h.kill_switch_facts());
    };
    // The response passed is ok in each row that uses this, including the failed and cancelled
    // ones, so there it is `h.state` that decides the outcome.
    const auto cover = [](H& h) {
        (void)kill_switch::cover_new_tunnel(h.kill_switch_facts(), corvane_common::ipc::ServiceResponse::ok());
    };
    // The application's command: before a connect with no server known,
    // once connected with the server and the tunnel's alias.
    const auto enable = [](std::string server_ip, std::string iface, std::optional<std::string> refused = {}) {
        // Captures by value, because the returned function outlives the parameters of `enable`. An
        // empty `refused` means that the command has to succeed.
        return [=](H& h) {
            corvane_common::ipc::command::EnableKillSwitch c{
                server_ip, 443, iface, {"198.51.100.1", "not-an-address"}, false};
            auto answer = commands::enable_kill_switch(h, c);
            if (refused) {
                EXPECT_EQ(answer.error, refused);
            } else {
                EXPECT_TRUE(answer.success) << answer.error.value_or("");
                // Guards the dereference below; a missing request is reported by the loop through
                // `request_after`.
                if (h.kill_switch_request) {
                    EXPECT_EQ(h.kill_switch_request->bypass_ips, std::vector{ip("198.51.100.1")});
                }
            }
        };
    };
    // `run()` returns once no work is left, so the disconnect has finished by the time the loop
    // inspects the handler.
    const auto disconnect_command = [](H& h) {
        asio::io_context io;
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { (void)co_await h.handle_disconnect(); }, asio::detached);
        io.run();
    };
    // The same fault ends differently depending on where it occurs. A successful connect whose
    // tunnel set cannot be built lifts the transition set and clears the request. A refused
    // EnableKillSwitch clears the request too, but the tunnel set already in force stays. A failed
    // connect keeps blocking, while a cancelled one does not.
    const Event events[] = {
        {"request stored while disconnected", stored, [](H& h) { kill_switch::save_state(h.kill_switch_facts()); },
         true, Set::none},
        {"connect begins", stored, [](H& h) { kill_switch::transition_policy(h.kill_switch_facts()); }, true,
         Set::transition},
        {"connect begins without a request", [](H&) {},
         [](H& h) { kill_switch::transition_policy(h.kill_switch_facts()); }, false, Set::none},
        {"connect succeeds", in_transition,
         [&](H& h) {
             connected_openvpn(h, openvpn);
             cover(h);
         },
         true, Set::tunnel},
        {"connect succeeds, set cannot be built", in_transition,
         [&](H& h) {
             // For OpenVPN the alias comes from the request, so an empty one gives "No tunnel
             // interface for this protocol".
             connected_openvpn(h, openvpn, "");
             cover(h);
         },
         false, Set::none},
        {"connect succeeds, the request names another interface", in_transition,
         [&](H& h) {
             // `lo` exists and can be resolved, so the refusal comes from the ownership check and
             // not from a failed lookup.
             connected_openvpn(h, openvpn, "lo");
             cover(h);
         },
         false, Set::none},
        {"connect succeeds, the device is another process's", in_transition,
         [&](H& h) {
             connected_openvpn(h, openvpn);
             // The device still exists and the request names it correctly. What is missing is the
             // handler's link to the process that holds it.
             h.openvpn_child.reset();
             cover(h);
         },
         false, Set::none},
        {"connect fails", in_transition,
         [&](H& h) {
             h.state = corvane_common::ipc::ConnectionState::error;
             cover(h);
         },
         true, Set::transition},
        {"connect cancelled", in_transition,
         [&](H& h) {
             h.state = corvane_common::ipc::ConnectionState::disconnected;
             cover(h);
         },
         false, Set::none},
        {"still connecting", in_transition,
         [&](H& h) {
             // Covering while the connect is still running changes nothing: request and transition
             // set both stay.
             h.state = corvane_common::ipc::ConnectionState::connecting;
             cover(h);
         },
         true, Set::transition},
        {"connection lost",
         [&](H& h) {
             // Runs a whole successful connect first, so the event starts from the tunnel set and
             // has to replace it with the transition set.
             in_transition(h);
             connected_openvpn(h, openvpn);
             cover(h);
         },
         [](H& h) {
             h.state = corvane_common::ipc::ConnectionState::error;
             kill_switch::transition_policy(h.kill_switch_facts());
         },
         true, Set::transition},
        {"tunnel request while connected",
         [&](H& h) {
             // No transition set comes first here: the request goes straight from no filters to
             // the tunnel set.
             stored(h);
             connected_openvpn(h, openvpn);
         },
         [](H& h) { ASSERT_TRUE(kill_switch::request(h.kill_switch_facts())); }, true, Set::tunnel},
        {"EnableKillSwitch while disconnected", [](H&) {}, enable("", openvpn.device()), true, Set::none},
        {"EnableKillSwitch in the error state",
         [&](H& h) {
             in_transition(h);
             h.state = corvane_common::ipc::ConnectionState::error;
         },
         enable("", openvpn.device()), true, Set::transition},
        {"EnableKillSwitch while connected",
         [&](H& h) {
             // No request is stored, so `connected_openvpn` sets no interface; the command has to
             // create the request itself.
             h.endpoint_ip = ip("203.0.113.7");
             connected_openvpn(h, openvpn);
         },
         enable("203.0.113.7", openvpn.device()), true, Set::tunnel},
        {"EnableKillSwitch while connected, set cannot be built",
         [&](H& h) {
             in_transition(h);
             connected_openvpn(h, openvpn);
             // Puts the tunnel set in force before the refused command, so the row can show that
             // this set survives the refusal.
             cover(h);
         },
         enable("203.0.113.7", "", "No tunnel interface for this protocol"), false, Set::tunnel},
        {"EnableKillSwitch while connected, naming another interface",
         [&](H& h) {
             in_transition(h);
             connected_openvpn(h, openvpn);
             cover(h);
         },
         enable("203.0.113.7", "lo", not_the_tunnels("lo")), false, Set::tunnel},
        {"DisableKillSwitch", in_transition, [](H& h) { (void)commands::disable_kill_switch(h); }, false, Set::none},
        {"Disconnect", in_transition, disconnect_command, false, Set::none},
    };
    for (const auto& e : events) {
        SCOPED_TRACE(e.what);
        VpnHandler h;
        // The rows share one data directory, so a state file may remain from the row before. The
        // `save_state` call further down has to delete it when the current row should have none.
        h.data_dir = handler_->data_dir;
        h.cancel_path = h.data_dir / "control" / "cancel";
        e.before(h);
        e.event(h);
        EXPECT_EQ(h.kill_switch_request.has_value(), e.request_after);
        auto s = set_in_force(snap());
        EXPECT_EQ(s, e.set_after) << set_name(s);
        // Compares the handler's own view with the filters found on the platform, so neither can
        // drift from the other unnoticed.
        EXPECT_EQ(h.kill_switch.is_active(), e.set_after != Set::none);
        // The saved state follows: present exactly while on with a request.
        kill_switch::save_state(h.kill_switch_facts());
        // Both conditions matter. A request stored while disconnected has no set, and a refused
        // EnableKillSwitch while connected has a set but no request; neither leaves a file.
        EXPECT_EQ(std::filesystem::exists(h.kill_switch_state_path()), e.request_after && e.set_after != Set::none);
        // Lifts this row's filters so that the next row's snapshot does not find them.
        h.kill_switch.drop();
    }
    // The log gathers over the whole table, so these checks run once at the end. In order, the
    // texts belong to the failed connect, the empty interface, `lo`, and the device whose OpenVPN
    // the handler no longer had.
    EXPECT_TRUE(logged("Connect failed: kill switch keeps blocking traffic until disconnect"));
    EXPECT_TRUE(
        logged("Kill switch could not cover the new tunnel (No tunnel interface for this protocol), lifting it"));
    EXPECT_TRUE(
        logged(fmt::format("Kill switch could not cover the new tunnel ({}), lifting it", not_the_tunnels("lo"))));
    EXPECT_TRUE(logged(
        fmt::format("Kill switch could not cover the new tunnel ({}), lifting it", not_the_tunnels(openvpn.device()))));
}

// OpenVPN's device is one a real OpenVPN holds: this test runs in a network
// namespace of its own.
TEST_F(KillSwitchPolicy, RequestErrors) {
    ASSERT_TRUE(enter_namespace_with_tunnels());
    const HeldOpenVpn openvpn;
    ASSERT_FALSE(openvpn.device().empty());
    auto& h = *handler_;
    // From here on, each step supplies what the last error named, so the next check in line gets
    // to answer: request, then server, then tunnel interface.
    EXPECT_EQ(kill_switch::request(h.kill_switch_facts()).error(), "No kill switch requested");
    request({});
    EXPECT_EQ(kill_switch::request(h.kill_switch_facts()).error(), "Server IP unknown");
    h.endpoint_ip = ip("203.0.113.7");
    EXPECT_EQ(kill_switch::request(h.kill_switch_facts()).error(), "No tunnel interface for this protocol");
    // Choosing OpenVPN does not change the error yet, because its alias is read from the request,
    // where the interface is still empty.
    h.protocol = corvane_common::ipc::TunnelProtocol::openvpn;
    EXPECT_EQ(kill_switch::request(h.kill_switch_facts()).error(), "No tunnel interface for this protocol");
    h.kill_switch_request->tunnel_interface = "corvane-none0";
    EXPECT_EQ(kill_switch::request(h.kill_switch_facts()).error(),
              "Failed to resolve interface 'corvane-none0': error 87");
    EXPECT_FALSE(h.kill_switch.is_active());

    // Only the device the service's own OpenVPN holds is the tunnel's: not
    // one another process holds (no OpenVPN of the tunnel state's here),
    // not another interface, not a TUN device nobody holds.
    h.kill_switch_request->tunnel_interface = openvpn.device();
    EXPECT_EQ(kill_switch::request(h.kill_switch_facts()).error(), not_the_tunnels(openvpn.device()));
    // The handler now has its own OpenVPN, so the two names below are refused for not being held
    // by it, not for want of a child.
    h.openvpn_child = openvpn.child();
    for (const char* other : {"lo", "corvane0"}) {
        SCOPED_TRACE(other);
        h.kill_switch_request->tunnel_interface = other;
        EXPECT_EQ(kill_switch::request(h.kill_switch_facts()).error(), not_the_tunnels(other));
    }
    EXPECT_FALSE(h.kill_switch.is_active());

    h.kill_switch_request->tunnel_interface = openvpn.device();
    // Split tunnelling is not available with OpenVPN. The flag is ignored with a log line, and the
    // request still succeeds.
    h.kill_switch_request->allow_split_tunnel = true;
    ASSERT_TRUE(kill_switch::request(h.kill_switch_facts()));
    EXPECT_TRUE(logged("Kill switch: split tunnel permit requested without an active sing-box tunnel, ignoring"));
    // The port reads 0 because `endpoint_port` was never set in this test.
    EXPECT_TRUE(logged(fmt::format("Kill switch enabled (server: Some(203.0.113.7):0, tunnel: {})", openvpn.device())));
    // The two decisions below use the same flow and differ in the interface alone, so the tunnel
    // permit is what tells them apart.
    const auto tunnel = *platform::ip_helper::convert_interface_alias_to_luid(openvpn.device());
    const auto other = *platform::ip_helper::convert_interface_alias_to_luid("corvane0");
    EXPECT_EQ(decide(snap(), pw::layers::connect_v4, "93.184.216.34", 443, 6, tunnel), pw::Verdict::permit);
    EXPECT_EQ(decide(snap(), pw::layers::connect_v4, "93.184.216.34", 443, 6, other), pw::Verdict::block);

    // A refusal during the tunnel leaves its set in force.
    h.kill_switch_request->tunnel_interface = "corvane0";
    EXPECT_EQ(kill_switch::request(h.kill_switch_facts()).error(), not_the_tunnels("corvane0"));
    EXPECT_TRUE(h.kill_switch.is_active());
    EXPECT_EQ(decide(snap(), pw::layers::connect_v4, "93.184.216.34", 443, 6, tunnel), pw::Verdict::permit);
    EXPECT_EQ(decide(snap(), pw::layers::connect_v4, "93.184.216.34", 443, 6, other), pw::Verdict::block);
}

TEST_F(KillSwitchPolicy, TransitionWithoutServerBlocksItAndLogsFailures) {
    auto& h = *handler_;
    request({ip("198.51.100.1")});
    kill_switch::transition_policy(h.kill_switch_facts());
    auto s = snap();
    // 22 is made up of loopback 2, DHCP 2, DNS 2, the one bypass address 2, the four local ranges
    // 8, IPv6 loopback 2 and the final blocks 4. With no server known, its two permits are absent.
    EXPECT_EQ(filter_names(s, wfp::keys::kill_switch_first).size(), 22u);
    EXPECT_EQ(decide(s, pw::layers::connect_v4, "203.0.113.7", 443, 6), pw::Verdict::block);
    EXPECT_EQ(decide(s, pw::layers::connect_v4, "198.51.100.1", 443, 6), pw::Verdict::permit);

    // Makes the next attempt to open the engine fail. `transition_policy` gives its caller no
    // error to check, so the log line is the visible sign.
    pw::testing::fail_call(pw::testing::Call::engine_open, 1, pw::kErrorAccessDenied);
    kill_switch::transition_policy(h.kill_switch_facts());
    EXPECT_TRUE(logged("Kill switch transition policy failed: Failed to open WFP engine: error code 5"));
    EXPECT_EQ(filter_names(snap(), wfp::keys::kill_switch_first).size(), 22u) << "the set before stays";
}

// The fixed aliases of WireGuard and the sing-box tunnel need their
// interfaces: this test runs in a network namespace of its own.
TEST_F(KillSwitchPolicy, FixedAliasesAndTheSplitTunnelEngine) {
    ASSERT_TRUE(enter_namespace_with_tunnels());
    auto& h = *handler_;
    // The interface name is one that must not be used: WireGuard and the sing-box tunnel have
    // fixed aliases, and the log lines below show those instead.
    request({}, "ignored0", true);
    h.endpoint_ip = ip("203.0.113.7");
    h.state = corvane_common::ipc::ConnectionState::connected;

    h.protocol = corvane_common::ipc::TunnelProtocol::wireguard;
    ASSERT_TRUE(kill_switch::request(h.kill_switch_facts()));
    EXPECT_TRUE(logged("Kill switch enabled (server: Some(203.0.113.7):0, tunnel: corvane0)"));
    auto wg = *platform::ip_helper::convert_interface_alias_to_luid("corvane0");
    EXPECT_EQ(decide(snap(), pw::layers::connect_v4, "93.184.216.34", 443, 6, wg), pw::Verdict::permit);

    h.protocol = corvane_common::ipc::TunnelProtocol::xray;
    // The service folder exists but is empty at first, so the engine lookup fails. That costs the
    // split-tunnelled apps their permit but does not refuse the kill switch.
    auto folder = root_ / "service";
    std::filesystem::create_directories(folder);
    h.service_folder = folder;
    ASSERT_TRUE(kill_switch::request(h.kill_switch_facts()));
    EXPECT_TRUE(logged("Kill switch: sing-box.exe not found, split-tunneled apps will be blocked"));
    // Sets alternate between two sublayer keys. This one, replacing the WireGuard set, sits under
    // the second, and the next request is back under the first.
    EXPECT_EQ(filter_names(snap(), wfp::keys::kill_switch_second).size(), 22u);

    std::ofstream(folder / "sing-box") << "#!/bin/sh\n";
    ::chmod((folder / "sing-box").c_str(), 0755);
    ASSERT_TRUE(kill_switch::request(h.kill_switch_facts()));
    auto s = snap();
    auto names = filter_names(s, wfp::keys::kill_switch_first);
    // Two more than the 22 counted before the file existed, with the permit for the engine's
    // program among them.
    EXPECT_EQ(names.size(), 24u);
    EXPECT_NE(std::find(names.begin(), names.end(), "Corvane: Permit App sing-box"), names.end());
    EXPECT_TRUE(logged("Kill switch enabled (server: Some(203.0.113.7):0, tunnel: corvane-tun)"));
    // No interface is set on this flow and its remote address is on no permit list, so the app id
    // has to earn the permit. Swapping in `/bin/sh` below changes nothing else, and the flow is
    // blocked.
    pw::Flow app;
    app.layer = pw::layers::connect_v4;
    app.remote_v4 = ip("93.184.216.34");
    app.app_id = *pw::app_id_from_file_name((folder / "sing-box").string());
    EXPECT_EQ(pw::decide(s, app).verdict, pw::Verdict::permit);
    app.app_id = *pw::app_id_from_file_name("/bin/sh");
    EXPECT_EQ(pw::decide(s, app).verdict, pw::Verdict::block);
}

}  // namespace
}  // namespace guards_test
