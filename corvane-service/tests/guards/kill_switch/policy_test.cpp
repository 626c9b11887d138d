// Which set is in force after each event of a tunnel's life.

#include "engines/locate.hpp"
#include "guard_fixture.hpp"
#include "pipe/route_and_kill_switch_commands.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <sys/stat.h>
#include <fstream>

#include "support/service_names.hpp"

namespace guards_test {
namespace {

using KillSwitchPolicy = GuardTest;

enum class Set { none, transition, tunnel };

Set set_in_force(const pw::Snapshot& s) {
    bool transition = false, tunnel = false;
    for (const auto& f : s.filters) {
        transition |= f.filter.name == "Corvane: Permit DNS 1.1.1.1 (transition)";
        tunnel |= f.filter.name == "Corvane: Permit VPN Tunnel Out";
    }
    return tunnel ? Set::tunnel : transition ? Set::transition : Set::none;
}

const char* set_name(Set s) { return s == Set::none ? "none" : s == Set::transition ? "transition" : "tunnel"; }

void connected_openvpn(VpnHandler& h, std::string iface = "lo") {
    h.state = corvane_common::ipc::ConnectionState::connected;
    h.protocol = corvane_common::ipc::TunnelProtocol::openvpn;
    if (h.kill_switch_request) h.kill_switch_request->tunnel_interface = std::move(iface);
}

TEST_F(KillSwitchPolicy, EventTable) {
    using H = VpnHandler;
    struct Event {
        const char* what;
        std::function<void(H&)> before;  // the state the event finds
        std::function<void(H&)> event;
        bool request_after;
        Set set_after;
    };
    const auto stored = [](H& h) {
        h.kill_switch_request = KillSwitchRequest{{ip("198.51.100.1")}, "lo", false};
        h.endpoint_ip = ip("203.0.113.7");
        h.endpoint_port = 443;
    };
    const auto in_transition = [&](H& h) {
        stored(h);
        kill_switch::transition_policy(h.kill_switch_facts());
    };
    const auto cover = [](H& h) {
        (void)kill_switch::cover_new_tunnel(h.kill_switch_facts(), corvane_common::ipc::ServiceResponse::ok());
    };
    // The application's command: before a connect with no server known,
    // once connected with the server and the tunnel's alias.
    const auto enable = [](std::string server_ip, std::string iface) {
        return [=](H& h) {
            corvane_common::ipc::command::EnableKillSwitch c{
                server_ip, 443, iface, {"198.51.100.1", "not-an-address"}, false};
            auto answer = commands::enable_kill_switch(h, c);
            if (iface.empty() && h.state == corvane_common::ipc::ConnectionState::connected) {
                EXPECT_EQ(answer.error, "No tunnel interface for this protocol");
            } else {
                EXPECT_TRUE(answer.success) << answer.error.value_or("");
                if (h.kill_switch_request) {
                    EXPECT_EQ(h.kill_switch_request->bypass_ips, std::vector{ip("198.51.100.1")});
                }
            }
        };
    };
    const auto disconnect_command = [](H& h) {
        asio::io_context io;
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { (void)co_await h.handle_disconnect(); }, asio::detached);
        io.run();
    };
    const Event events[] = {
        {"request stored while disconnected", stored, [](H& h) { kill_switch::save_state(h.kill_switch_facts()); },
         true, Set::none},
        {"connect begins", stored, [](H& h) { kill_switch::transition_policy(h.kill_switch_facts()); }, true,
         Set::transition},
        {"connect begins without a request", [](H&) {},
         [](H& h) { kill_switch::transition_policy(h.kill_switch_facts()); }, false, Set::none},
        {"connect succeeds", in_transition,
         [&](H& h) {
             connected_openvpn(h);
             cover(h);
         },
         true, Set::tunnel},
        {"connect succeeds, set cannot be built", in_transition,
         [&](H& h) {
             connected_openvpn(h, "");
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
             h.state = corvane_common::ipc::ConnectionState::connecting;
             cover(h);
         },
         true, Set::transition},
        {"connection lost",
         [&](H& h) {
             in_transition(h);
             connected_openvpn(h);
             cover(h);
         },
         [](H& h) {
             h.state = corvane_common::ipc::ConnectionState::error;
             kill_switch::transition_policy(h.kill_switch_facts());
         },
         true, Set::transition},
        {"tunnel request while connected",
         [&](H& h) {
             stored(h);
             connected_openvpn(h);
         },
         [](H& h) { ASSERT_TRUE(kill_switch::request(h.kill_switch_facts())); }, true, Set::tunnel},
        {"EnableKillSwitch while disconnected", [](H&) {}, enable("", "lo"), true, Set::none},
        {"EnableKillSwitch in the error state",
         [&](H& h) {
             in_transition(h);
             h.state = corvane_common::ipc::ConnectionState::error;
         },
         enable("", "lo"), true, Set::transition},
        {"EnableKillSwitch while connected",
         [&](H& h) {
             h.endpoint_ip = ip("203.0.113.7");
             connected_openvpn(h);
         },
         enable("203.0.113.7", "lo"), true, Set::tunnel},
        {"EnableKillSwitch while connected, set cannot be built",
         [&](H& h) {
             in_transition(h);
             connected_openvpn(h);
             cover(h);
         },
         enable("203.0.113.7", ""), false, Set::tunnel},
        {"DisableKillSwitch", in_transition, [](H& h) { (void)commands::disable_kill_switch(h); }, false, Set::none},
        {"Disconnect", in_transition, disconnect_command, false, Set::none},
    };
    for (const auto& e : events) {
        SCOPED_TRACE(e.what);
        VpnHandler h;
        h.data_dir = handler_->data_dir;
        h.cancel_path = h.data_dir / "control" / "cancel";
        e.before(h);
        e.event(h);
        EXPECT_EQ(h.kill_switch_request.has_value(), e.request_after);
        auto s = set_in_force(snap());
        EXPECT_EQ(s, e.set_after) << set_name(s);
        EXPECT_EQ(h.kill_switch.is_active(), e.set_after != Set::none);
        // The saved state follows: present exactly while on with a request.
        kill_switch::save_state(h.kill_switch_facts());
        EXPECT_EQ(std::filesystem::exists(h.kill_switch_state_path()), e.request_after && e.set_after != Set::none);
        h.kill_switch.drop();
    }
    EXPECT_TRUE(logged("Connect failed: kill switch keeps blocking traffic until disconnect"));
    EXPECT_TRUE(
        logged("Kill switch could not cover the new tunnel (No tunnel interface for this protocol), lifting it"));
}

TEST_F(KillSwitchPolicy, RequestErrors) {
    auto& h = *handler_;
    EXPECT_EQ(kill_switch::request(h.kill_switch_facts()).error(), "No kill switch requested");
    request({});
    EXPECT_EQ(kill_switch::request(h.kill_switch_facts()).error(), "Server IP unknown");
    h.endpoint_ip = ip("203.0.113.7");
    EXPECT_EQ(kill_switch::request(h.kill_switch_facts()).error(), "No tunnel interface for this protocol");
    h.protocol = corvane_common::ipc::TunnelProtocol::openvpn;
    EXPECT_EQ(kill_switch::request(h.kill_switch_facts()).error(), "No tunnel interface for this protocol");
    h.kill_switch_request->tunnel_interface = "corvane-none0";
    EXPECT_EQ(kill_switch::request(h.kill_switch_facts()).error(),
              "Failed to resolve interface 'corvane-none0': error 87");
    EXPECT_FALSE(h.kill_switch.is_active());
    h.kill_switch_request->tunnel_interface = "lo";
    h.kill_switch_request->allow_split_tunnel = true;
    ASSERT_TRUE(kill_switch::request(h.kill_switch_facts()));
    EXPECT_TRUE(logged("Kill switch: split tunnel permit requested without an active sing-box tunnel, ignoring"));
    EXPECT_TRUE(logged("Kill switch enabled (server: Some(203.0.113.7):0, tunnel: lo)"));
}

TEST_F(KillSwitchPolicy, TransitionWithoutServerBlocksItAndLogsFailures) {
    auto& h = *handler_;
    request({ip("198.51.100.1")});
    kill_switch::transition_policy(h.kill_switch_facts());
    auto s = snap();
    EXPECT_EQ(filter_names(s, wfp::keys::kill_switch_first).size(), 22u);
    EXPECT_EQ(decide(s, pw::layers::connect_v4, "203.0.113.7", 443, 6), pw::Verdict::block);
    EXPECT_EQ(decide(s, pw::layers::connect_v4, "198.51.100.1", 443, 6), pw::Verdict::permit);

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
    request({}, "ignored0", true);
    h.endpoint_ip = ip("203.0.113.7");
    h.state = corvane_common::ipc::ConnectionState::connected;

    h.protocol = corvane_common::ipc::TunnelProtocol::wireguard;
    ASSERT_TRUE(kill_switch::request(h.kill_switch_facts()));
    EXPECT_TRUE(logged("Kill switch enabled (server: Some(203.0.113.7):0, tunnel: corvane0)"));
    auto wg = *platform::ip_helper::convert_interface_alias_to_luid("corvane0");
    EXPECT_EQ(decide(snap(), pw::layers::connect_v4, "93.184.216.34", 443, 6, wg), pw::Verdict::permit);

    h.protocol = corvane_common::ipc::TunnelProtocol::xray;
    auto folder = root_ / "service";
    std::filesystem::create_directories(folder);
    h.service_folder = folder;
    ASSERT_TRUE(kill_switch::request(h.kill_switch_facts()));
    EXPECT_TRUE(logged("Kill switch: sing-box.exe not found, split-tunneled apps will be blocked"));
    EXPECT_EQ(filter_names(snap(), wfp::keys::kill_switch_second).size(), 22u);

    std::ofstream(folder / "sing-box") << "#!/bin/sh\n";
    ::chmod((folder / "sing-box").c_str(), 0755);
    ASSERT_TRUE(kill_switch::request(h.kill_switch_facts()));
    auto s = snap();
    auto names = filter_names(s, wfp::keys::kill_switch_first);
    EXPECT_EQ(names.size(), 24u);
    EXPECT_NE(std::find(names.begin(), names.end(), "Corvane: Permit App sing-box"), names.end());
    EXPECT_TRUE(logged("Kill switch enabled (server: Some(203.0.113.7):0, tunnel: corvane-tun)"));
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
