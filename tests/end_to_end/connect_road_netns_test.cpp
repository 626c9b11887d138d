// The road of one connect request with every part real: the service in
// console mode as root on a temporary machine, the desktop app of a test
// build as an ordinary user under a session bus and an X server of its own,
// the fake back end over HTTPS on loopback and a wireguard-go peer in a
// second namespace. Sign-in, the servers, the kill switch turned on in the
// settings, a connection that carries a ping and shows its traffic, the
// block on the physical link, a disconnect that leaves nothing; then a hard
// kill of the service while connected and what its next start cleans up.
//
// The run is made in a network and a mount namespace of its own: tmpfs
// mounts over /tmp and /run hold every file of it (with the checkout and
// the build bound back when they lie there), and the hosts file and the
// fake's CA are mounted over the machine's there only, so the app runs as
// shipped.

#include "fakes/backend/fake_backend.hpp"
#include "platform/process.hpp"
#include "support/app_page.hpp"
#include "support/backend_hosts.hpp"
#include "support/inner_session.hpp"
#include "support/machine.hpp"
#include "support/mounted_over.hpp"
#include "support/peer_namespace.hpp"
#include "support/running_app.hpp"
#include "support/wireguard_peer.hpp"

#include "corvane_core/deployment_values.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using namespace test_support;

constexpr const char* kMarker = "CORVANE_TEST_IN_CONNECT_ROAD";
// Two runs (one made again after a crash of the web process) fit in the
// suite's limit of 300 seconds per test.
constexpr int kRunLimitSeconds = 140;

// The ordinary user the app runs as; never added to the machine.
constexpr const char* kUserId = "65534";
constexpr uid_t kUserUid = 65534;

// Bounds, not pauses.
constexpr auto kStartLimit = 30s;
constexpr auto kStopLimit = 30s;
constexpr auto kPipeLimit = 20s;
constexpr std::chrono::milliseconds kConnectLimit = 60s;
// The service takes one connect per 5 seconds, counted in whole seconds,
// and refuses one sooner with "Rate limited": the second connect of the
// road is pressed no earlier than this after the first was taken.
constexpr auto kServiceConnectWindow = 6s;

// What curl trusts when the program names no CA file of its own.
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kHostsFile = "/etc/hosts";

// Addresses inside the namespaces only: the service side, its gateway (the
// peer side), the peer's endpoint behind that gateway, the tunnel, and a
// host nothing answers for that `wfp decide` is asked about.
constexpr const char* kPhysical = "cv0";
constexpr const char* kGateway = PeerNamespace::kGateway;
constexpr const char* kServiceSide = PeerNamespace::kMachineSide;
constexpr const char* kPeerEndpoint = "198.51.100.1";
constexpr const char* kTunnelPeer = "10.99.0.1";
constexpr const char* kTunnelSelf = "10.99.0.2";
constexpr const char* kOutsideHost = "203.0.113.1";
constexpr const char* kTunnel = "corvane0";
constexpr const char* kSocketFolder = WireGuardPeer::kSocketFolder;

const std::string kEmail = "road@corvane.test";
const std::string kPassword = "Road-pass1";

// The connection card with its figures: shown once the connect has ended,
// the kill switch armed for the server included.
constexpr const char* kConnectDone = "document.querySelector('.card-figures')";

bool in_run() { return std::getenv(kMarker) != nullptr; }

std::string single_quoted(const std::string& text) { return "'" + quoted(text) + "'"; }

// Where the page's commands stand in what the window saw: the index of the
// first or the last "invoked NAME", or the count of events when none.
size_t first_invoked(const json& events, const std::string& name) {
    for (size_t i = 0; i < events.size(); ++i)
        if (events[i] == "invoked " + name) return i;
    return events.size();
}
size_t last_invoked(const json& events, const std::string& name) {
    for (size_t i = events.size(); i-- > 0;)
        if (events[i] == "invoked " + name) return i;
    return events.size();
}

TEST(ConnectRoad, SignInConnectDisconnectThenAHardKillOfTheService) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    InnerSession session;
    session.marker = kMarker;
    session.limit_seconds = kRunLimitSeconds;
    session.own_network = true;
    session.own_mounts = true;
    // Should the run itself be killed, the service, the engines, the peer
    // and the app's session go with it.
    session.own_processes = true;
    // The app gets a bus of its own user's, started by the run.
    session.session_bus = false;
    run_inner_test(session, "InSession.ConnectRoad");
}

class InSession : public ::testing::Test {
protected:
    void SetUp() override {
        if (!in_run()) GTEST_SKIP() << "runs only inside its namespaces";
        ASSERT_TRUE(outside_outer_namespace("mnt"));
        ASSERT_TRUE(outside_outer_namespace("net"));
        // Every file of the run goes with the namespace: the X server's and
        // the session's, the peer namespace's name and the control sockets
        // of the service's wireguard-go. The checkout, the build and this
        // session's folders are bound back where they lay under them.
        const Shell covered = sh(tmpfs_over("/tmp", "mode=1777") + " && mkdir -p -m 1777 /tmp/.X11-unix && " +
                                 tmpfs_over("/run") + " && mkdir -p /run/netns " + kSocketFolder);
        ASSERT_EQ(covered.exit_code, 0) << covered.out;
        ASSERT_TRUE(fs::exists(service_binary())) << service_binary();

        network_ = std::make_unique<PeerNamespace>("cvroad-", kPeerEndpoint);
        ASSERT_TRUE(network_->ready());
        self_private_ = wg_private_key();
        peer_private_ = wg_private_key();
        ASSERT_EQ(self_private_.size(), 44u);

        // The user's folders first: the machine's settings are the ones the
        // service inherits.
        user_ = std::make_unique<AppUser>();
        machine_ = std::make_unique<TempMachine>();
        for (const auto& root : {user_->root(), machine_->root()}) fs::permissions(root, static_cast<fs::perms>(0755));
        ASSERT_EQ(sh("chown -R " + std::string(kUserId) + ":" + kUserId + " " + single_quoted(user_->home()) + " " +
                     single_quoted(user_->runtime_dir()))
                      .exit_code,
                  0);

        backend_ = std::make_unique<fake_backend::FakeBackend>(backend_hosts(), 443);
        write_file(machine_->root() / "hosts", hosts_file_for(backend_->hosts()));
        fs::copy_file(backend_->ca_file(), machine_->root() / "ca.pem");
        fs::permissions(machine_->root() / "ca.pem", static_cast<fs::perms>(0644));
        names_ = std::make_unique<MountedOver>(machine_->root() / "hosts", kHostsFile);
        trust_ = std::make_unique<MountedOver>(machine_->root() / "ca.pem", kSystemBundle);
        ASSERT_TRUE(names_->mounted() && trust_->mounted());
        script_backend();
    }

    void TearDown() override {
        app_.reset();
        if (service_) {
            service_->signal(SIGINT);
            service_->wait(kStopLimit);
            service_.reset();
        }
        // Whatever a failed step left: the tunnel service, the peer.
        if (machine_) (void)run(tools_dir() / "wireguard", {"/uninstalltunnelservice", kTunnel}, 60s);
        peer_.reset();
        trust_.reset();
        names_.reset();
        backend_.reset();
        network_.reset();
        machine_.reset();
        user_.reset();
    }

    // What this run's files over the machine's are, for a failed sign-in.
    std::string trust_and_names() const {
        const bool trusted = read_file(kSystemBundle) == read_file(machine_->root() / "ca.pem");
        const bool named = read_file(kHostsFile) == read_file(machine_->root() / "hosts");
        return std::string("\nthe CA bundle is the fake's: ") + (trusted ? "yes" : "no") +
               ", the hosts file is the run's: " + (named ? "yes" : "no") + "\n" +
               sh("grep -e /etc/hosts -e ca-certificates /proc/self/mountinfo").out;
    }

    std::string api() const { return "api." + std::string(corvane_core::OWN_BASE_DOMAINS[0]); }

    void script_backend() {
        using fake_backend::Reply;
        const std::string servers = R"({"servers":[{"id":"11","country":"France","city":"Paris","ip":")" +
                                    std::string(kPeerEndpoint) +
                                    R"(","ovpn":false,"wg":true,"xray":false,"shadowsocks":false,"new":false,)"
                                    R"("xhttp":false,"load":0.2}]})";
        const std::string config =
            "[Interface]\nPrivateKey = " + self_private_ + "\nAddress = " + kTunnelSelf + "/32\nDNS = " + kTunnelPeer +
            "\n\n[Peer]\nPublicKey = " + wg_public_key(peer_private_) +
            "\nAllowedIPs = 0.0.0.0/0\nEndpoint = " + kPeerEndpoint + ":51820\nPersistentKeepalive = 1\n";
        backend_->on(api(), "HEAD", "/v2/user/healthcheck", Reply{200, "application/json"});
        backend_->on(
            api(), "POST", "/v2/mobile/auth/login",
            Reply{200, "application/json", R"({"access_token":"road-access","refresh_token":"road-refresh"})"});
        backend_->on(api(), "GET", "/v2/certificates/available-servers", Reply{200, "application/json", servers});
        backend_->on(api(), "GET", "/v2/certificates/mobile/11/wg",
                     Reply{200, "application/json", json({{"conf_file", config}}).dump()});
        backend_->on(
            api(), "GET", "/v2/mobile/auth/me",
            Reply{200, "application/json",
                  R"({"email":")" + kEmail + R"(","email_verified":true,"is_2fa_enabled":false,"alert_email":false})"});
    }

    void start_peer() {
        peer_ = std::make_unique<WireGuardPeer>(network_->name(), machine_->root(), peer_private_,
                                                wg_public_key(self_private_), kTunnelSelf, kTunnelPeer);
        ASSERT_TRUE(peer_->ready()) << peer_->error_output();
    }

    // The service as root, ended with this process should the run die.
    void start_service() {
        ++service_runs_;
        service_ = std::make_unique<Background>(
            "/usr/bin/setpriv",
            std::vector<std::string>{"--pdeathsig", "KILL", "--", service_binary().string(), "--console"},
            machine_->root() / ("service.out." + std::to_string(service_runs_)), service_log());
        ASSERT_TRUE(eventually([&] { return machine_->pipe_serving(read_file(service_log())); }, kStartLimit))
            << read_file(service_log());
    }
    fs::path service_log() const { return machine_->root() / ("service.err." + std::to_string(service_runs_)); }
    bool said(std::string_view message, bool as_start = false) const {
        for (const auto& m : log_messages_of_built_steps(read_file(service_log())))
            if (as_start ? m.starts_with(message) : m == message) return true;
        return false;
    }

    // The app as the ordinary user, in a PID namespace of its own so that
    // nothing of its session outlives it: its bus, keyring, X server and
    // web processes. The build folder may be out of the user's reach: the
    // program's folder, with the tools beside it, is mounted into the
    // user's root there.
    void start_app() {
        const fs::path root = user_->root();
        const std::string env =
            "env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=" + single_quoted(user_->home()) +
            " USER=nobody LOGNAME=nobody LANG=C.UTF-8 XDG_RUNTIME_DIR=" + single_quoted(user_->runtime_dir()) +
            " ProgramData=" + single_quoted(machine_->program_data()) +
            " CORVANE_HOST_ROOT=" + single_quoted(machine_->host_root()) +
            // Central European time: WireGuard is the default protocol there.
            " TZ=Europe/Paris NO_AT_BRIDGE=1 GDK_BACKEND=x11";
        // Run as `sh enter.sh ROOT PROGRAM`, the first process of the
        // namespace, which takes the rest with it when it ends. A change of
        // user clears the signal that ends it with its parent: set again.
        write_file(root / "enter.sh",
                   "set -e\nmkdir \"$1/bin\"\nmount --bind \"${2%/*}\" \"$1/bin\"\n"
                   "exec setpriv --reuid=" +
                       std::string(kUserId) + " --regid=" + kUserId + " --clear-groups --pdeathsig KILL -- " + env +
                       " dbus-run-session -- /bin/sh \"$1/session.sh\" \"$1\"\n");
        // The keyring keeps the app's tokens; the display and its cookie
        // are left for xdotool.
        write_file(
            root / "session.sh",
            "printf road | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 3\n"
            "exec xvfb-run -a -s '-screen 0 1280x800x24' /bin/sh -c "
            "'printf \"%s\\n%s\\n\" \"$DISPLAY\" \"$XAUTHORITY\" > \"$HOME/display\" && exec \"$0/bin/corvane\"' "
            "\"$1\"\n");
        app_ = std::make_unique<RunningApp>(
            *user_, std::vector<std::string>{}, "app",
            std::vector<std::string>{"/usr/bin/setpriv", "--pdeathsig", "KILL", "--", "/usr/bin/unshare", "--pid",
                                     "--fork", "--kill-child", "--mount-proc", "--", "/bin/sh",
                                     (root / "enter.sh").string(), root.string()});
        ASSERT_TRUE(app_->started());
    }

    // One pipe request; the app polls the same pipe, which serves one
    // client at a time, so a busy pipe is tried again, bounded.
    std::string request(const std::string& command) {
        const std::string token = read_file(machine_->data() / "ipc_token");
        const std::string frame = R"({"version":1,"token":")" + token + R"(","command":)" + command + "}";
        RunResult answer;
        EXPECT_TRUE(eventually(
            [&] {
                answer = run(ipc_send_binary(), {machine_->pipe_socket().string(), frame}, kPipeLimit);
                return answer.err.find("(os error 231)") == std::string::npos;
            },
            kPipeLimit));
        EXPECT_EQ(answer.exit_code, 0) << answer.err;
        return answer.out.empty() ? "" : answer.out.substr(0, answer.out.size() - 1);
    }
    json status() {
        const json answer = json::parse(request(R"({"type":"GetStatus"})"), nullptr, false);
        return answer.is_object() ? answer.value("status", json::object()) : json::object();
    }

    static std::string decide(const std::string& remote, const std::string& port, const std::string& proto,
                              const std::string& interface) {
        auto result = run(tools_dir() / "wfp", {"decide", "--layer", "connect-v4", "--remote", remote, "--port", port,
                                                "--proto", proto, "--interface", interface});
        return result.out.empty() ? result.err : result.out.substr(0, result.out.find('\n'));
    }
    static std::string filters() { return run(tools_dir() / "wfp", {"dump"}).out; }
    static std::string tables() { return sh("nft list tables").out; }
    static bool tunnel_exists() { return sh(std::string("ip link show ") + kTunnel + " 2>/dev/null").exit_code == 0; }
    static std::string routes() { return sh("ip -4 route show").out; }

    fs::path tunnel_service() const {
        return machine_->host_root() / "scm" / "services" / (std::string("wireguardtunnel$") + kTunnel + ".json");
    }
    fs::path tunnel_service_status() const {
        return machine_->host_root() / "scm" / "status" / (std::string("wireguardtunnel$") + kTunnel + ".json");
    }
    fs::path engine_record() const { return machine_->host_root() / "wireguard" / (std::string(kTunnel) + ".json"); }

    // The processes of the tunnel, by the ids their records hold, each
    // held by a pidfd from here on: the tunnel service and its monitor as
    // the service manager recorded them, the wireguard-go its installer
    // recorded.
    struct Held {
        std::string name;
        platform::process::Process process;
    };
    std::vector<Held> tunnel_processes() const {
        const json status = json::parse(read_file(tunnel_service_status()), nullptr, false);
        const json record = json::parse(read_file(engine_record()), nullptr, false);
        std::vector<std::pair<std::string, int64_t>> ids;
        if (status.is_object()) {
            ids.emplace_back("tunnel service", status.value("pid", int64_t{0}));
            ids.emplace_back("its monitor", status.value("monitor_pid", int64_t{0}));
        }
        if (record.is_object()) ids.emplace_back("wireguard-go", record.value("engine_pid", int64_t{0}));
        std::vector<Held> held;
        for (const auto& [name, pid] : ids) {
            if (pid <= 0) continue;
            auto process = platform::process::Process::open(static_cast<int32_t>(pid));
            EXPECT_TRUE(process.has_value()) << name << " " << pid;
            if (process) held.push_back({name, std::move(*process)});
        }
        EXPECT_EQ(held.size(), ids.size()) << read_file(tunnel_service_status()) << read_file(engine_record());
        EXPECT_FALSE(held.empty());
        return held;
    }

    // The kill switch the front end armed for the server after the connect.
    bool armed_for_server() const {
        const json saved = json::parse(read_file(machine_->data() / "kill_switch.json"), nullptr, false);
        return saved.is_object() && saved.value("endpoint_ip", "") == kPeerEndpoint;
    }

    // The physical link carries only what the kill switch lets out.
    void expect_link_blocked() {
        EXPECT_EQ(decide(kOutsideHost, "443", "tcp", kPhysical), "block");
        EXPECT_EQ(decide(kOutsideHost, "53", "udp", kPhysical), "block");
    }

    // Nothing of the tunnel or its guards remains.
    void expect_nothing_left(const std::vector<Held>& processes) {
        for (const auto& held : processes) {
            auto ended = held.process.wait_exit_for(kStopLimit);
            EXPECT_TRUE(ended && *ended) << held.name << " " << held.process.pid() << " still runs";
        }
        EXPECT_FALSE(tunnel_exists());
        EXPECT_FALSE(fs::exists(tunnel_service()));
        EXPECT_FALSE(fs::exists(tunnel_service_status()));
        EXPECT_FALSE(fs::exists(engine_record()));
        EXPECT_EQ(routes(), std::string("default via ") + kGateway + " dev " + kPhysical + " \n192.0.2.0/24 dev " +
                                kPhysical + " proto kernel scope link src " + kServiceSide + " \n");
        EXPECT_FALSE(fs::exists(machine_->data() / "bypass_routes.txt"));
    }
    void expect_no_guard() {
        EXPECT_FALSE(fs::exists(machine_->data() / "kill_switch.json"));
        EXPECT_EQ(filters().find("Corvane"), std::string::npos) << filters();
        EXPECT_EQ(tables().find("corvane"), std::string::npos) << tables();
        EXPECT_EQ(decide(kOutsideHost, "443", "tcp", kPhysical), "permit") << filters();
    }

    // Keys typed on the app's X display into the input `selector`, which
    // the page focuses; the input then holds `text`.
    void type_into(const AppTestHook& hook, const std::string& selector, const std::string& text) {
        must(hook.eval("document.querySelector(" + json(selector).dump() + ").focus();"));
        const json window = must(hook.window());
        const auto display = lines_of(read_file(user_->home() / "display"));
        ASSERT_EQ(display.size(), 2u);
        const Shell typed = sh("DISPLAY=" + single_quoted(display[0]) + " XAUTHORITY=" + single_quoted(display[1]) +
                               " xdotool windowfocus --sync " + std::to_string(window.value("xid", uint64_t{0})) +
                               " type --delay 5 " + single_quoted(text));
        ASSERT_EQ(typed.exit_code, 0) << typed.out;
        EXPECT_TRUE(
            wait_page(hook, "document.querySelector(" + json(selector).dump() + ").value === " + json(text).dump()))
            << must(hook.eval("return document.querySelector(" + json(selector).dump() + ").value"));
    }

    std::unique_ptr<PeerNamespace> network_;
    std::unique_ptr<AppUser> user_;
    std::unique_ptr<TempMachine> machine_;
    std::unique_ptr<fake_backend::FakeBackend> backend_;
    std::unique_ptr<MountedOver> names_;
    std::unique_ptr<MountedOver> trust_;
    std::unique_ptr<WireGuardPeer> peer_;
    std::unique_ptr<Background> service_;
    std::unique_ptr<RunningApp> app_;
    std::string self_private_;
    std::string peer_private_;
    int service_runs_ = 0;
};

TEST_F(InSession, ConnectRoad) {
    start_peer();
    start_service();
    start_app();
    ASSERT_TRUE(app_->wait_ready()) << app_->error_output();
    const AppTestHook hook = user_->hook();
    must(hook.wait_event("shown"));
    Snapshots shots(hook, fs::path(CORVANE_TEST_OUTPUT) / "connect_road", user_->home());

    // The app runs as the ordinary user: its own files are that user's.
    struct stat log {};
    ASSERT_EQ(::stat((user_->logs_dir() / "app.log").c_str(), &log), 0);
    EXPECT_EQ(log.st_uid, kUserUid);

    // Signing in.
    ASSERT_TRUE(wait_page(hook, "document.querySelector('[data-screen=\"login\"]')")) << app_->error_output();
    shots.take("login");
    type_into(hook, "input[placeholder=\"you@example.com\"]", kEmail);
    type_into(hook, "input[placeholder=\"Enter your password\"]", kPassword);
    click(hook, "document.querySelector('[data-screen=\"login\"] button[type=\"submit\"]')");
    ASSERT_TRUE(wait_page(hook, "document.querySelector('.bottom-nav')"))
        << AppUser::read(user_->logs_dir() / "app.log") << trust_and_names();

    // The kill switch, turned on in the settings.
    click(hook, button("Settings"));
    ASSERT_TRUE(wait_page(hook, text_shown(".settings-screen h1", "Settings")));
    click(hook, button("Kill Switch"));
    ASSERT_TRUE(wait_page(hook, button("Kill Switch") + ".getAttribute('aria-checked') === 'true'"));
    shots.take("kill-switch-on");
    click(hook, button("Back"));

    // The servers list, and the server chosen there.
    ASSERT_TRUE(wait_page(hook, "document.querySelector('.bottom-nav a[href=\"#/servers\"]')"));
    click(hook, "document.querySelector('.bottom-nav a[href=\"#/servers\"]')");
    ASSERT_TRUE(wait_page(hook, text_shown(".server-row .server-city", "Paris")));
    shots.take("servers");
    click(hook, "document.querySelector('.server-row')");

    // Connecting: WireGuard, the default here, up through the service.
    ASSERT_TRUE(wait_page(hook, button("Connect to Paris")));
    click(hook, button("Connect to Paris"));
    ASSERT_TRUE(wait_page(hook, text_shown("h1", "You appear in Paris"), kConnectLimit))
        << AppUser::read(user_->logs_dir() / "app.log") << read_file(service_log());
    // The service has taken the connect by now.
    const auto first_connected = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_page(hook, kConnectDone)) << must(hook.eval("return document.body.innerText"));
    EXPECT_TRUE(said("WireGuard tunnel is active")) << read_file(service_log());
    EXPECT_TRUE(armed_for_server()) << read_file(machine_->data() / "kill_switch.json") << read_file(service_log());
    // The front end armed the kill switch before the connect, without a
    // server, and again for the server once connected.
    const json connecting = must(hook.events());
    EXPECT_LT(first_invoked(connecting, "enable_kill_switch"), first_invoked(connecting, "connect_vpn"));
    EXPECT_LT(first_invoked(connecting, "connect_vpn"), last_invoked(connecting, "enable_kill_switch"));
    const auto first_tunnel = tunnel_processes();

    // What the user may do in the service's data folder while connected:
    // read the token and cancel, nothing else; the tunnel's key stays root's.
    const struct {
        const char* entry;
        const char* test;
        bool allowed;
    } rights[] = {
        {"ipc_token", "-r", true},
        {"control", "-w", true},
        {".", "-w", false},
        {"kill_switch.json", "-r", false},
        {"wireguard/corvane0.conf", "-r", false},
        {"wireguard", "-x", false},
    };
    for (const auto& right : rights) {
        const fs::path entry = machine_->data() / right.entry;
        EXPECT_TRUE(fs::exists(entry)) << entry;
        const int as_user = sh("setpriv --reuid=" + std::string(kUserId) + " --regid=" + kUserId +
                               " --clear-groups -- test " + right.test + " " + single_quoted(entry))
                                .exit_code;
        EXPECT_EQ(as_user == 0, right.allowed) << right.entry << " " << right.test;
    }
    // The server's address keeps its way outside the tunnel, recorded.
    EXPECT_EQ(read_file(machine_->data() / "bypass_routes.txt"), kPeerEndpoint)
        << AppUser::read(user_->logs_dir() / "app.log") << read_file(service_log());
    const std::string pinned = sh(std::string("ip route show ") + kPeerEndpoint).out;
    EXPECT_NE(pinned.find(std::string("via ") + kGateway + " dev " + kPhysical), std::string::npos) << pinned;
    const json up = status();
    EXPECT_EQ(up.value("state", ""), "connected") << up.dump();
    EXPECT_EQ(up.value("protocol", json()), "wireguard") << up.dump();
    EXPECT_EQ(up.value("kill_switch_active", false), true) << up.dump();

    // A ping crosses the tunnel, and the page shows the traffic.
    EXPECT_EQ(sh(std::string("ping -c 1 -W 5 ") + kTunnelPeer).exit_code, 0) << routes();
    EXPECT_TRUE(wait_page(hook,
                          "(() => { const f = [...document.querySelectorAll('.card-figures span')]"
                          ".map((s) => s.textContent.trim()).filter((t) => /^[↓↑] /.test(t));"
                          " return f.length === 2 && f.every((t) => !/^[↓↑] 0 B\\/s$/.test(t)); })()"))
        << must(hook.eval("return document.querySelector('.card-figures')?.textContent ?? ''"));
    shots.take("connected");

    // The kill switch passes the tunnel and the server, and blocks the
    // physical interface.
    EXPECT_EQ(decide(kOutsideHost, "443", "tcp", kTunnel), "permit");
    EXPECT_EQ(decide(kPeerEndpoint, "51820", "udp", kPhysical), "permit");
    expect_link_blocked();
    const std::string guards = filters();
    for (const char* name : {"Corvane: Block All IPv4 Out", "IPv6 Guard", "DNS Guard"})
        EXPECT_NE(guards.find(name), std::string::npos) << name << "\n" << guards;

    // Disconnecting lifts the kill switch with the tunnel: nothing is left.
    click(hook, button("Disconnect"));
    ASSERT_TRUE(wait_page(hook, button("Connect to Paris") + " && !" + button("Disconnect"), kConnectLimit));
    // It lifts the kill switch first, then ends the tunnel.
    const json disconnecting = must(hook.events());
    EXPECT_LT(last_invoked(disconnecting, "disable_kill_switch"), last_invoked(disconnecting, "disconnect_vpn"));
    EXPECT_LT(last_invoked(disconnecting, "disconnect_vpn"), disconnecting.size());
    const json down = status();
    EXPECT_EQ(down.value("state", ""), "disconnected") << down.dump();
    EXPECT_EQ(down.value("kill_switch_active", true), false) << down.dump();
    expect_nothing_left(first_tunnel);
    EXPECT_FALSE(fs::exists(machine_->data() / "wireguard" / (std::string(kTunnel) + ".conf")));
    expect_no_guard();
    shots.take("disconnected");

    // Auto-reconnect off, the kill switch still on, and connected again.
    click(hook, button("Settings"));
    ASSERT_TRUE(wait_page(hook, text_shown(".settings-screen h1", "Settings")));
    EXPECT_TRUE(wait_page(hook, button("Kill Switch") + ".getAttribute('aria-checked') === 'true'"));
    click(hook, button("Auto-Reconnect"));
    ASSERT_TRUE(wait_page(hook, button("Auto-Reconnect") + ".getAttribute('aria-checked') === 'false'"));
    click(hook, button("Back"));
    ASSERT_TRUE(wait_page(hook, button("Connect to Paris")));
    std::this_thread::sleep_until(first_connected + kServiceConnectWindow);
    click(hook, button("Connect to Paris"));
    ASSERT_TRUE(wait_page(hook, text_shown("h1", "You appear in Paris"), kConnectLimit))
        << must(hook.events()).dump() << "\n"
        << AppUser::read(user_->logs_dir() / "app.log") << read_file(service_log());
    ASSERT_TRUE(wait_page(hook, kConnectDone)) << must(hook.eval("return document.body.innerText"));
    EXPECT_TRUE(armed_for_server()) << read_file(service_log());
    EXPECT_EQ(read_file(machine_->data() / "bypass_routes.txt"), kPeerEndpoint);
    const auto second_tunnel = tunnel_processes();

    // Killed outright while connected, the service leaves its tunnel behind.
    service_->signal(SIGKILL);
    ASSERT_TRUE(service_->wait(kStopLimit).has_value());
    service_.reset();
    ASSERT_TRUE(tunnel_exists());

    // Its next start removes it, and re-arms the kill switch it had saved.
    start_service();
    ASSERT_TRUE(eventually([&] { return said("Stale cleanup done"); }, kStartLimit)) << read_file(service_log());
    EXPECT_TRUE(said("Kill switch re-armed after a service restart", true)) << read_file(service_log());
    EXPECT_TRUE(said(std::string("Removed a bypass route left by a previous run: ") + kPeerEndpoint))
        << read_file(service_log());
    expect_nothing_left(second_tunnel);
    expect_link_blocked();
    EXPECT_NE(filters().find("Corvane: Block All IPv4 Out"), std::string::npos) << filters();
    const json restarted = status();
    EXPECT_EQ(restarted.value("state", ""), "disconnected") << restarted.dump();
    EXPECT_EQ(restarted.value("kill_switch_active", false), true) << restarted.dump();

    // The page learns the loss from its next status read: blocked, and no
    // reconnect, as it was turned off.
    const std::string blocked = text_shown(".globe-chip", "Internet blocked by the kill switch");
    ASSERT_TRUE(wait_page(hook, blocked, kConnectLimit)) << must(hook.eval("return document.body.innerText"));
    shots.take("blocked-after-restart");
    EXPECT_EQ(backend_->count(api(), "GET", "/v2/certificates/mobile/11/wg"), 2u);

    // Its Disconnect lifts the block.
    click(hook, button("Disconnect"));
    ASSERT_TRUE(wait_page(hook, "!(" + blocked + ") && !" + button("Disconnect"), kConnectLimit));
    EXPECT_EQ(status().value("kill_switch_active", true), false);
    expect_no_guard();
}

}  // namespace
