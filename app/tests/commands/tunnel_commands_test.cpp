// The tunnel, server, kill-switch and sign-out commands against the fake
// service on a real socket and the fake back end.

#include "fakes/service/fake_service.hpp"
#include "support/app_fixture.hpp"

#include <filesystem>

using namespace app_test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string kServer =
    R"({"id":"7","country":"DE","city":"Berlin","ip":"203.0.113.10","ovpn":true,"wg":true,"xray":true,)"
    R"("shadowsocks":true,"new":false,"flag":null,"vps_id":null,"xhttp":false,"load":null})";

std::string status_reply(std::string_view state, std::string_view error_message = "null") {
    return std::string(R"({"success":true,"status":{"state":")") + std::string(state) +
           R"(","protocol":null,"connected_since":"2026-01-01T00:00:00+00:00","error_message":)" +
           std::string(error_message) + R"(,"bytes_in":5,"bytes_out":9,"kill_switch_active":true},"error":null})";
}

class Tunnel : public AppTest {
protected:
    void record_connection() {
        auto guard = run([this]() -> asio::awaitable<int> {
            auto manager = co_await vpn->write();
            auto server = json::parse(kServer);
            {
                auto cell = co_await manager->current_server->write();
                *cell = corvane_core::vpn::Server::deserialize(server).value();
            }
            {
                auto cell = co_await manager->current_protocol->write();
                *cell = corvane_core::vpn::VpnProtocol::wireguard;
            }
            {
                auto cell = co_await manager->current_server_port->write();
                *cell = uint16_t{51820};
            }
            co_return 0;
        }());
        (void)guard;
    }
};

TEST_F(Tunnel, StatusTable) {
    fake_service::FakeService service;
    struct Case {
        std::string reply;
        bool recorded;
        std::string expected;
    };
    const std::string tail = R"("connected_since":"2026-01-01T00:00:00+00:00","bytes_sent":9,"bytes_received":5,)"
                             R"("ip_address":null,)";
    const std::vector<Case> cases = {
        {status_reply("connected", R"("boom")"), true,
         R"({"state":"connected","server":)" + kServer + R"(,"protocol":"wireguard",)" + tail +
             R"("server_port":51820,"kill_switch_active":true,"error_message":null})"},
        {status_reply("error", R"("boom")"), true,
         R"({"state":"error","server":)" + kServer + R"(,"protocol":"wireguard",)" + tail +
             R"("server_port":51820,"kill_switch_active":true,"error_message":"boom"})"},
        {status_reply("disconnected"), true,
         R"({"state":"disconnected","server":null,"protocol":null,)" + tail +
             R"("server_port":null,"kill_switch_active":true,"error_message":null})"},
        {R"({"success":true,"status":null,"error":null})", true,
         R"({"state":"disconnected","server":null,"protocol":null,"connected_since":null,"bytes_sent":null,)"
         R"("bytes_received":null,"ip_address":null,"server_port":null,"kill_switch_active":false,)"
         R"("error_message":null})"},
    };
    for (const auto& c : cases) {
        if (c.recorded) record_connection();
        service.on("GetStatus", {fake_service::Reply::json(c.reply)});
        EXPECT_EQ(ok("get_vpn_status"), c.expected) << c.reply;
    }
    // Forgotten after "disconnected": the next status has nothing recorded.
    service.on("GetStatus", {fake_service::Reply::json(status_reply("connected"))});
    EXPECT_NE(ok("get_vpn_status").find(R"("server":null)"), std::string::npos);
}

TEST_F(Tunnel, StatusWhileTheManagerIsHeldAsksTheServiceAlone) {
    fake_service::FakeService service;
    service.on("GetStatus", {fake_service::Reply::json(status_reply("connecting"))});
    record_connection();
    auto held = run([this]() -> asio::awaitable<std::shared_ptr<corvane_lib::VpnManagerLock::WriteGuard>> {
        auto guard = co_await vpn->write();
        co_return std::make_shared<corvane_lib::VpnManagerLock::WriteGuard>(std::move(guard));
    }());
    EXPECT_EQ(ok("get_vpn_status"),
              R"({"state":"connecting","server":null,"protocol":null,"connected_since":"2026-01-01T00:00:00+00:00",)"
              R"("bytes_sent":9,"bytes_received":5,"ip_address":null,"server_port":null,"kill_switch_active":true,)"
              R"("error_message":null})");
    held.reset();
}

TEST_F(Tunnel, StatusWithTheServiceStopped) {
    record_connection();
    const std::string unreachable = ok("get_vpn_status");
    EXPECT_NE(unreachable.find(R"("state":"error")"), std::string::npos);
    EXPECT_NE(unreachable.find(R"("error_message":"SERVICE_UNREACHABLE")"), std::string::npos);
    EXPECT_NE(unreachable.find(R"("server_port":51820)"), std::string::npos);
    EXPECT_EQ(ok("check_service"), "false");
}

TEST_F(Tunnel, DisconnectWritesTheCancelFileEvenWithTheServiceStopped) {
    record_connection();
    EXPECT_EQ(err("disconnect_vpn").rfind("Service error: ", 0), 0u);
    EXPECT_TRUE(fs::is_regular_file(service_root.cancel_file()));
}

TEST_F(Tunnel, DisconnectRefusedWithoutTextStillForgetsTheConnection) {
    fake_service::FakeService service;
    service.on("Disconnect", {fake_service::Reply::json(R"({"success":false,"status":null,"error":null})")});
    service.on("GetStatus", {fake_service::Reply::json(status_reply("connected"))});
    record_connection();
    EXPECT_EQ(err("disconnect_vpn"), "VPN error: Disconnect failed");
    EXPECT_NE(ok("get_vpn_status").find(R"("server":null)"), std::string::npos);
    service.on("Ping", {fake_service::Reply::json(R"({"success":true,"status":null,"error":null})")});
    EXPECT_EQ(ok("check_service"), "true");
}

TEST_F(Tunnel, KillSwitchFramesAndRefusals) {
    fake_service::FakeService service;
    EXPECT_EQ(ok("enable_kill_switch", json::parse(R"({"serverIp":"","serverPort":0,"tunnelInterface":"corvane0",
                                                      "bypassIps":null})")),
              "null");
    EXPECT_EQ(ok("disable_kill_switch"), "null");
    ASSERT_EQ(service.requests().size(), 2u);
    const auto enable = json::parse(service.requests()[0]);
    const json* command = enable.contains("command") ? &enable["command"] : &enable;
    EXPECT_EQ((*command)["type"], "EnableKillSwitch");
    EXPECT_EQ((*command)["server_ip"], "");
    EXPECT_EQ((*command)["server_port"], 0);
    EXPECT_EQ((*command)["tunnel_interface"], "corvane0");
    EXPECT_EQ((*command)["bypass_ips"], json::array());
    EXPECT_EQ((*command)["allow_split_tunnel"], false);
    EXPECT_EQ(service.types()[1], "DisableKillSwitch");

    service.on("EnableKillSwitch", {fake_service::Reply::json(R"({"success":false,"status":null,"error":"no"})")});
    service.on("DisableKillSwitch", {fake_service::Reply::json(R"({"success":false,"status":null,"error":null})")});
    EXPECT_EQ(err("enable_kill_switch", json::parse(R"({"serverIp":"1.2.3.4","serverPort":443,
                                                       "tunnelInterface":"corvane-tun"})")),
              "Service error: no");
    EXPECT_EQ(err("disable_kill_switch"), "Service error: Kill switch disable failed");
}

TEST_F(Tunnel, LogoutWithNoServiceAndADeadBackendIsBounded) {
    logout_backend_limit = std::chrono::milliseconds(200);
    sign_in_as("acc", "ref");
    backend.on(H0, "POST", "/v2/mobile/auth/logout", Reply{200, json_type(), "{}", std::chrono::seconds(30)});
    record_connection();
    EXPECT_EQ(ok("logout"), "null");
    EXPECT_FALSE(stored().has_value());
    EXPECT_FALSE(fs::exists(service_root.cancel_file()));
    bool warned = false;
    for (const auto& m : log.messages()) warned = warned || m.rfind("Service disconnect failed: ", 0) == 0;
    EXPECT_TRUE(warned);
}

TEST_F(Tunnel, ServersThroughTheBackend) {
    sign_in_as("acc", "ref");
    backend.on(H0, "GET", "/v2/certificates/available-servers",
               Reply{200, json_type(),
                     R"({"servers":[{"id":"7","country":"DE","city":"Berlin","ip":"203.0.113.10","ovpn":true,)"
                     R"("wg":true,"xray":true,"shadowsocks":true,"new":false,"xhttp":false}]})"});
    EXPECT_EQ(ok("get_servers"), "[" + kServer + "]");
    backend.on(H0, "GET", "/v2/certificates/server-replacements",
               Reply{200, json_type(), R"({"servers":[{"replaced_by":"9","id":"4"}]})"});
    EXPECT_EQ(ok("get_server_replacements"), R"({"servers":[{"id":"4","replaced_by":"9"}]})");
}

}  // namespace
