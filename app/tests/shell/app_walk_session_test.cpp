// The real program of a test build walking the user's way through it: the
// login screen, signing in, the servers, a connection, settings and the
// account. It runs against the fake back end over real HTTPS and the fake
// service on the real pipe, in a session bus, an X server, a network and a
// mount namespace of its own: the back end's own names reach the fake
// through a hosts file and its CA is the one the system bundle holds, both
// mounted over the machine's files inside the namespace only, so the
// program runs as shipped.

#include "corvane_core/deployment_values.hpp"
#include "fakes/backend/fake_backend.hpp"
#include "fakes/service/fake_service.hpp"
#include "support/app_page.hpp"
#include "support/backend_hosts.hpp"
#include "support/inner_session.hpp"
#include "support/mounted_over.hpp"
#include "support/running_app.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using nlohmann::json;
using test_support::AppTestHook;
using test_support::AppUser;
using test_support::backend_hosts;
using test_support::button;
using test_support::click;
using test_support::MountedOver;
using test_support::must;
using test_support::RunningApp;
using test_support::text_shown;
using test_support::wait_page;

namespace {

constexpr const char* kSessionMarker = "CORVANE_TEST_IN_WALK_SESSION";
constexpr int kSessionLimitSeconds = 240;
// What curl trusts when the program names no CA file of its own.
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kHostsFile = "/etc/hosts";

const std::string kEmail = "ada@corvane.test";
const std::string kPassword = "Walk-pass1";
constexpr const char* kServers =
    R"({"servers":[{"id":"11","country":"France","city":"Paris","ip":"198.51.100.11","ovpn":true,"wg":true,)"
    R"("xray":true,"shadowsocks":true,"new":false,"xhttp":false,"load":0.2}]})";
constexpr const char* kWireGuardConfig =
    R"({"conf_file":"[Interface]\nPrivateKey = c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0MTI=\nAddress = 10.8.0.2/32\n)"
    R"(\n[Peer]\nPublicKey = cHVibGljcHVibGljcHVibGljcHVibGljcHVibGljMTI=\nEndpoint = 198.51.100.11:51820\n)"
    R"(AllowedIPs = 0.0.0.0/0\n"})";

// The service's status answer; a tunnel up since now.
std::string status_reply(const std::string& state) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char since[32];
    std::strftime(since, sizeof since, "%Y-%m-%dT%H:%M:%S+00:00", &utc);
    return R"({"success":true,"status":{"state":")" + state + R"(","protocol":null,"connected_since":")" + since +
           R"(","error_message":null,)"
           R"("bytes_in":5,"bytes_out":9,"kill_switch_active":false},"error":null})";
}

// Runs the inner test `filter` of this program under its own session bus
// (with an unlocked keyring for the program's tokens) and X server, in a
// network and mount namespace of its own.
void run_in_session(const std::string& filter) {
    test_support::InnerSession session;
    session.marker = kSessionMarker;
    session.limit_seconds = kSessionLimitSeconds;
    session.display = true;
    session.own_network = true;
    session.own_mounts = true;
    // The keyring daemon keeps its files in the session's HOME, never the machine's.
    session.prepare =
        "ip link set lo up && printf walk | gnome-keyring-daemon --unlock --components=secrets "
        ">/dev/null || exit 3; ";
    session.environment = "TZ=UTC";
    session.unset = {"http_proxy",    "https_proxy",    "HTTP_PROXY",
                     "HTTPS_PROXY",   "all_proxy",      "ALL_PROXY",
                     "no_proxy",      "NO_PROXY",       "DBUS_SESSION_BUS_ADDRESS",
                     "XDG_DATA_HOME", "XDG_CONFIG_HOME"};
    test_support::run_inner_test(session, filter);
}

TEST(AppWalk, SignsInAndWalksServersConnectSettingsAccount) {
    run_in_session("InSession.SignsInAndWalksServersConnectSettingsAccount");
}

bool in_session() { return std::getenv(kSessionMarker) != nullptr; }

TEST(InSession, SignsInAndWalksServersConnectSettingsAccount) {
    if (!in_session()) GTEST_SKIP() << "runs only inside its session";
    // The files below are the machine's own unless this is a namespace of the test's.
    ASSERT_TRUE(test_support::outside_outer_namespace("mnt"));
    ASSERT_TRUE(test_support::outside_outer_namespace("net"));

    AppUser user;
    fake_service::FakeService service;
    fake_backend::FakeBackend backend(backend_hosts(), 443);
    std::ofstream(user.root() / "hosts") << test_support::hosts_file_for(backend.hosts());
    MountedOver names(user.root() / "hosts", kHostsFile);
    MountedOver trust(backend.ca_file(), kSystemBundle);
    ASSERT_TRUE(names.mounted() && trust.mounted());

    const std::string api = "api." + std::string(corvane_core::OWN_BASE_DOMAINS[0]);
    using fake_backend::Reply;
    backend.on(api, "HEAD", "/v2/user/healthcheck", Reply{200, "application/json"});
    backend.on(api, "POST", "/v2/mobile/auth/login",
               Reply{200, "application/json", R"({"access_token":"walk-access","refresh_token":"walk-refresh"})"});
    backend.on(api, "GET", "/v2/certificates/available-servers", Reply{200, "application/json", kServers});
    backend.on(api, "GET", "/v2/certificates/mobile/11/wg", Reply{200, "application/json", kWireGuardConfig});
    backend.on(
        api, "GET", "/v2/mobile/auth/me",
        Reply{200, "application/json",
              R"({"email":")" + kEmail + R"(","email_verified":true,"is_2fa_enabled":false,"alert_email":false})"});
    service.on("GetStatus", {fake_service::Reply::json(status_reply("disconnected"))});
    // What the service leaves for its clients to prove themselves with.
    const std::string token = "0123456789abcdef0123456789abcdef";
    std::ofstream(user.program_data() / "Corvane" / "ipc_token", std::ios::binary) << token << "\n";

    RunningApp app(user, {});
    ASSERT_TRUE(app.wait_ready()) << app.error_output();
    const AppTestHook hook = user.hook();
    must(hook.wait_event("shown"));
    test_support::Snapshots shots(hook, std::filesystem::path(CORVANE_TEST_OUTPUT) / "walk");

    // The login screen, and signing in through its form.
    ASSERT_TRUE(wait_page(hook, "document.querySelector('[data-screen=\"login\"]')")) << app.error_output();
    shots.take("login");
    test_support::fill(hook, "input[placeholder=\"you@example.com\"]", kEmail);
    test_support::fill(hook, "input[placeholder=\"Enter your password\"]", kPassword);
    click(hook, "document.querySelector('[data-screen=\"login\"] button[type=\"submit\"]')");
    ASSERT_TRUE(wait_page(hook, "document.querySelector('.bottom-nav')")) << AppUser::read(user.logs_dir() / "app.log");
    ASSERT_EQ(backend.count(api, "POST", "/v2/mobile/auth/login"), 1u);
    for (const auto& request : backend.requests()) {
        if (request.path() != "/v2/mobile/auth/login") continue;
        EXPECT_EQ(json::parse(request.body, nullptr, false), json({{"email", kEmail}, {"password", kPassword}}));
        EXPECT_EQ(request.sni, api);
    }

    // The servers list, and choosing the server there.
    click(hook, "document.querySelector('.bottom-nav a[href=\"#/servers\"]')");
    ASSERT_TRUE(wait_page(hook, text_shown(".server-row .server-city", "Paris")));
    shots.take("servers");
    click(hook, "document.querySelector('.server-row')");

    // Connecting: the service takes the tunnel and reports it up.
    ASSERT_TRUE(wait_page(hook, button("Connect to Paris")));
    // Up from here on: the page has read the status it starts from.
    must(hook.wait_event("invoked get_vpn_status"));
    service.on("GetStatus", {fake_service::Reply::json(status_reply("connected"))});
    click(hook, button("Connect to Paris"));
    ASSERT_TRUE(wait_page(hook, text_shown("h1", "You appear in Paris"))) << AppUser::read(user.logs_dir() / "app.log");
    // The globe has its map and has faded in.
    EXPECT_TRUE(wait_page(hook,
                          "document.querySelector('.globe').dataset.map === 'settled' && "
                          "getComputedStyle(document.querySelector('.globe')).opacity === '1'"))
        << app.error_output();
    shots.take("connected");
    const auto types = service.types();
    const auto connect = std::find(types.begin(), types.end(), "ConnectWireGuard");
    ASSERT_NE(connect, types.end());
    const json sent = json::parse(service.requests()[static_cast<size_t>(connect - types.begin())], nullptr, false);
    EXPECT_EQ(sent.value("token", ""), token) << sent.dump();
    EXPECT_EQ(backend.count(api, "GET", "/v2/certificates/mobile/11/wg"), 1u);

    // Settings, then back and on to the account with the user's e-mail.
    click(hook, button("Settings"));
    ASSERT_TRUE(wait_page(hook, text_shown(".settings-screen h1", "Settings")));
    shots.take("settings");
    click(hook, button("Back"));
    ASSERT_TRUE(wait_page(hook, "document.querySelector('.bottom-nav a[href=\"#/account\"]')"));
    click(hook, "document.querySelector('.bottom-nav a[href=\"#/account\"]')");
    ASSERT_TRUE(wait_page(hook, text_shown(".profile-text span", "Email: " + kEmail)));
    EXPECT_TRUE(wait_page(hook, text_shown(".profile-text .badge", "Verified")));
    shots.take("account");
    EXPECT_EQ(backend.count(api, "GET", "/v2/mobile/auth/me"), 1u);
}

}  // namespace
