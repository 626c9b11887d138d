// Bypass routes. The real ones change the routing table of a network
// namespace the test makes for its own process, never the machine's.

#include "support/machine.hpp"
#include "support/run_async.hpp"

#include "common/log.hpp"
#include "pipe/route_and_kill_switch_commands.hpp"
#include "platform/process.hpp"
#include "routes/route_manager.hpp"
#include "tunnel/vpn_handler.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "support/service_names.hpp"

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> read_lines(const fs::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class Routes : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-routes-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        fs::create_directories(root_ / "tools");
        fs::create_directories(root_ / "data");
        sink_ = std::make_shared<corvane_common::logging::MemorySink>();
        corvane_common::logging::install(
            {corvane_common::logging::Filter::parse("info"), corvane_common::logging::Colour::never, sink_});
    }
    void TearDown() override {
        corvane_common::logging::install(
            {corvane_common::logging::Filter::parse("off"), corvane_common::logging::Colour::never, nullptr});
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // A stand-in `route` that notes every run and answers with `script`.
    void fake_route(const std::string& script = "exit 0") {
        auto path = root_ / "tools" / "route";
        std::ofstream(path) << "#!/bin/sh\necho \"$*\" >> " << (root_ / "runs").string() << "\n" << script << "\n";
        ::chmod(path.c_str(), 0755);
        runner_ = std::make_shared<const CommandRunner>(root_ / "tools");
    }
    std::optional<std::string> default_gateway() const { return RouteManager({}, runner_).default_gateway(); }
    std::vector<std::string> runs() const { return read_lines(root_ / "runs"); }
    fs::path record() const { return root_ / "data" / "bypass_routes.txt"; }
    // Moves this process into a network of its own: one link, cv0 at
    // 10.77.0.2/24, the default route via 10.77.0.1, then `more`.
    static bool enter_own_network(const std::string& more = "") {
        if (::unshare(CLONE_NEWNET) != 0) return false;
        const std::string setup =
            "ip link set lo up && ip link add cv0 type veth peer name cv1 && ip link set cv0 up && "
            "ip link set cv1 up && ip addr add 10.77.0.2/24 dev cv0 && ip route add default via 10.77.0.1" +
            more;
        return std::system(setup.c_str()) == 0;
    }
    // The tunnel state of a service whose routes go through the real tool.
    void with_real_routes(VpnHandler& handler) const {
        handler.data_dir = root_ / "data";
        handler.wireguard_dir = root_ / "data" / "wireguard";
        handler.cancel_path = root_ / "data" / "control" / "cancel";
        handler.service_folder = root_ / "no-engines";
        handler.runner = std::make_shared<const CommandRunner>(fs::path(CORVANE_BUILD_DIR) / "bin" / "tools");
        handler.routes = RouteManager(record(), handler.runner);
    }
    bool logged(std::string_view message) const {
        auto m = sink_->messages();
        return std::find(m.begin(), m.end(), message) != m.end();
    }
    bool logged_prefix(std::string_view prefix) const {
        auto m = sink_->messages();
        return std::any_of(m.begin(), m.end(), [&](const std::string& s) { return s.starts_with(prefix); });
    }

    fs::path root_;
    std::shared_ptr<const CommandRunner> runner_ = std::make_shared<const CommandRunner>();
    std::shared_ptr<corvane_common::logging::MemorySink> sink_;
};

TEST_F(Routes, InvalidAddressesRunNoProgram) {
    fake_route();
    RouteManager r(record(), runner_);
    struct Case {
        std::string ip, gateway, error;
    } cases[] = {
        {"10.0.0.1 ", "192.168.1.1", "Invalid IP address: 10.0.0.1 "},
        {"1.2.3.4.5", "192.168.1.1", "Invalid IP address: 1.2.3.4.5"},
        {"010.0.0.1", "192.168.1.1", "Invalid IP address: 010.0.0.1"},
        {"10.000.000.1000", "192.168.1.1", "Invalid IP address: 10.000.000.1000"},
        {"", "192.168.1.1", "Invalid IP address: "},
        {"10.0.0.1", "192.168.1.256", "Invalid gateway address: 192.168.1.256"},
        {"10.0.0.1", "gateway", "Invalid gateway address: gateway"},
    };
    for (const auto& c : cases) {
        auto result = r.add_route(c.ip, c.gateway);
        ASSERT_FALSE(result) << c.ip;
        EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_TRUE(runs().empty());
    EXPECT_FALSE(fs::exists(record()));
}

// A second add of our own route through the same gateway leaves the route in
// place: the tool takes our identical route as added, and taking it down
// first opens a gap.
TEST_F(Routes, AddTwiceRecordsOnce) {
    fake_route();
    {
        RouteManager r(record(), runner_);
        ASSERT_TRUE(r.add_route("10.0.0.1", "192.168.1.1"));
        ASSERT_TRUE(r.add_route("10.0.0.1", "192.168.1.1"));
        ASSERT_TRUE(r.add_route("10.0.0.2", "192.168.1.1"));
        EXPECT_EQ(runs(), (std::vector<std::string>{"add 10.0.0.1 mask 255.255.255.255 192.168.1.1",
                                                    "add 10.0.0.1 mask 255.255.255.255 192.168.1.1",
                                                    "add 10.0.0.2 mask 255.255.255.255 192.168.1.1"}));
        EXPECT_EQ(r.routes(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
        EXPECT_EQ(read(record()), "10.0.0.1\n10.0.0.2");
        EXPECT_EQ(read(record()).size(), 17u);
        EXPECT_TRUE(logged("Added bypass route for 10.0.0.1"));
    }
    // The value going away deletes every route in order, each through its
    // gateway, and the record.
    auto all = runs();
    EXPECT_EQ(std::vector<std::string>(all.begin() + 3, all.end()),
              (std::vector<std::string>{"delete 10.0.0.1 mask 255.255.255.255 192.168.1.1",
                                        "delete 10.0.0.2 mask 255.255.255.255 192.168.1.1"}));
    EXPECT_TRUE(logged("Cleaned up bypass route for 10.0.0.2"));
    EXPECT_FALSE(fs::exists(record()));
}

// Our route through another gateway is changed there in one step; a change
// the tool refuses leaves it where it was, and one that finds no route of
// ours (the system dropped it) gives way to an add. The gateway known
// afterwards is the one the route takes: the delete names it.
TEST_F(Routes, OurRouteMovesToANewGatewayOrStaysWhereItWas) {
    fake_route(R"(case "$*" in
        change*192.168.1.66) echo 'The route change failed: Error: Nexthop has invalid gateway.'; exit 1;;
        change*192.168.1.77) echo 'The route change failed: Element not found.'; exit 1;;
    esac; exit 0)");
    struct Case {
        const char* what;
        std::string gateway;
        const char* error;  // none for success
        std::vector<std::string> runs;
        std::string deleted_via;
    } cases[] = {
        {"a new gateway", "192.168.1.2", nullptr, {"change 10.0.0.1 mask 255.255.255.255 192.168.1.2"}, "192.168.1.2"},
        {"a refused gateway",
         "192.168.1.66",
         "route change failed: The route change failed: Error: Nexthop has invalid gateway.",
         {"change 10.0.0.1 mask 255.255.255.255 192.168.1.66"},
         "192.168.1.1"},
        {"ours gone",
         "192.168.1.77",
         nullptr,
         {"change 10.0.0.1 mask 255.255.255.255 192.168.1.77", "add 10.0.0.1 mask 255.255.255.255 192.168.1.77"},
         "192.168.1.77"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(root_ / "runs");
        {
            RouteManager r(record(), runner_);
            ASSERT_TRUE(r.add_route("10.0.0.1", "192.168.1.1"));
            auto moved = r.add_route("10.0.0.1", c.gateway);
            EXPECT_EQ(moved.has_value(), !c.error);
            if (c.error) {
                EXPECT_EQ(moved ? "" : moved.error(), c.error);
            }
            auto all = runs();
            EXPECT_EQ(std::vector<std::string>(all.begin() + 1, all.end()), c.runs);
            EXPECT_EQ(r.routes(), std::vector<std::string>{"10.0.0.1"});
            EXPECT_EQ(read(record()), "10.0.0.1");
        }
        EXPECT_EQ(runs().back(), "delete 10.0.0.1 mask 255.255.255.255 " + c.deleted_via);
    }
}

TEST_F(Routes, FailedAddsChangeNothing) {
    fake_route("echo 'The route addition failed: The parameter is incorrect.'; echo ' oops ' >&2; exit 1");
    RouteManager r(record(), runner_);
    auto result = r.add_route("10.0.0.1", "192.168.1.1");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "route add failed: oops The route addition failed: The parameter is incorrect.");
    EXPECT_TRUE(r.routes().empty());
    EXPECT_FALSE(fs::exists(record()));

    r = RouteManager(record(), std::make_shared<const CommandRunner>(root_ / "empty"));
    result = r.add_route("10.0.0.1", "192.168.1.1");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().rfind("Failed to run route: ", 0), 0u) << result.error();
}

TEST_F(Routes, RecordFailureOnlyWarnsAndCleanupDropsFailedDeletes) {
    fake_route(R"(case "$1" in delete) exit 1;; esac; exit 0)");
    RouteManager r(root_ / "no-such-folder" / "bypass_routes.txt", runner_);
    ASSERT_TRUE(r.add_route("10.0.0.1", "192.168.1.1"));
    EXPECT_EQ(r.routes(), std::vector<std::string>{"10.0.0.1"});
    EXPECT_TRUE(logged("Could not record the bypass routes: No such file or directory"));
    r.cleanup();
    EXPECT_TRUE(r.routes().empty());
    EXPECT_TRUE(logged("Cleaned up bypass route for 10.0.0.1"));
}

TEST_F(Routes, DefaultGatewayFromThePrintTable) {
    const std::string head =
        "===========================================================================\n"
        "IPv4 Route Table\n"
        "===========================================================================\n"
        "Active Routes:\n"
        "Network Destination        Netmask          Gateway       Interface  Metric\n";
    struct Case {
        const char* what;
        std::string rows;
        std::optional<std::string> gateway;
    } cases[] = {
        {"one row", "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.10     25\r\n", "192.168.1.1"},
        {"only On-link", "          0.0.0.0          0.0.0.0         On-link      10.8.0.2     5\n", std::nullopt},
        {"On-link first",
         "          0.0.0.0          0.0.0.0         On-link      10.8.0.2     5\n"
         "          0.0.0.0          0.0.0.0         10.1.1.1      10.1.1.2    30\n",
         "10.1.1.1"},
        {"gateway 0.0.0.0", "          0.0.0.0          0.0.0.0         0.0.0.0      10.8.0.2     5\n", std::nullopt},
        {"other mask", "          0.0.0.0        128.0.0.0         10.8.0.1      10.8.0.2     5\n", std::nullopt},
        {"no rows", "  None\n", std::nullopt},
    };
    for (const auto& c : cases) {
        std::ofstream(root_ / "print.txt") << head << c.rows;
        fake_route("cat " + (root_ / "print.txt").string());
        EXPECT_EQ(default_gateway(), c.gateway) << c.what;
    }
    EXPECT_EQ(runs().front(), "print 0.0.0.0");
}

const std::string kObjectExists = "route add failed: The route addition failed: The object already exists.";

// The routing table's rows for one destination, as ip prints them.
std::string table_rows(const std::string& destination) {
    std::string out;
    FILE* p = ::popen(("ip -4 route show " + destination).c_str(), "r");
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// The real `route` tool in a namespace of this process's own.
TEST_F(Routes, RealHostRoutesInANamespace) {
    ASSERT_TRUE(enter_own_network());
    runner_ = std::make_shared<const CommandRunner>(fs::path(CORVANE_BUILD_DIR) / "bin" / "tools");
    EXPECT_EQ(default_gateway(), "10.77.0.1");
    auto table = [] { return table_rows("203.0.113.9"); };
    {
        RouteManager r(record(), runner_);
        ASSERT_TRUE(r.add_route("203.0.113.9", "10.77.0.1"));
        // Ours already: the add succeeds and the address stays listed once.
        ASSERT_TRUE(r.add_route("203.0.113.9", "10.77.0.1"));
        EXPECT_EQ(table(), "203.0.113.9 via 10.77.0.1 dev cv0 proto 88 \n");
        EXPECT_EQ(read(record()), "203.0.113.9");
        auto failed = r.add_route("203.0.113.10", "10.99.0.1");
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().rfind("route add failed: The route addition failed: ", 0), 0u) << failed.error();
    }
    EXPECT_EQ(table(), "");
    EXPECT_FALSE(fs::exists(record()));

    ASSERT_EQ(std::system("ip route del default && ip route add default dev cv0"), 0);
    EXPECT_EQ(default_gateway(), std::nullopt) << "an on-link default route has no gateway";
}

// The service's own routes are its to add again, in one command or a list that
// repeats them, and to move: the kernel's table shows one route each, through
// the last gateway that could be added.
TEST_F(Routes, OurOwnRoutesAreAddedAgainAndMoveToANewGateway) {
    ASSERT_TRUE(enter_own_network());
    VpnHandler handler;
    with_real_routes(handler);

    const std::string nine = "203.0.113.9 via 10.77.0.1 dev cv0 proto 88 \n";
    const std::string ten = "203.0.113.10 via 10.77.0.1 dev cv0 proto 88 \n";
    const std::string moved = "203.0.113.9 via 10.77.0.3 dev cv0 proto 88 \n";
    struct Step {
        const char* what;
        const char* before;  // what the system does first
        std::vector<std::string> ips;  // one address: AddBypassRoute; more: AddBypassRoutes
        std::string gateway;
        const char* error;  // how the failure's text starts; none for success
        std::string nine, ten;
    } steps[] = {
        {"first add", "", {"203.0.113.9"}, "10.77.0.1", nullptr, nine, ""},
        {"the same again", "", {"203.0.113.9"}, "10.77.0.1", nullptr, nine, ""},
        {"a list with a repeat", "", {"203.0.113.10", "203.0.113.9", "203.0.113.10"}, "10.77.0.1", nullptr, nine, ten},
        {"a new gateway", "", {"203.0.113.9"}, "10.77.0.3", nullptr, moved, ten},
        {"ours dropped by the system, then the same again", "ip route del 203.0.113.9/32", {"203.0.113.9"},
         "10.77.0.3", nullptr, moved, ten},
        {"a gateway off every link",
         "",
         {"203.0.113.9"},
         "10.99.0.1",
         "route change failed: The route change failed: ",
         moved,
         ten},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        if (*step.before) {
            ASSERT_EQ(std::system(step.before), 0);
        }
        auto answer = step.ips.size() == 1 ? commands::add_bypass_route(handler, {step.ips[0], step.gateway})
                                           : commands::add_bypass_routes(handler, {step.ips, step.gateway});
        EXPECT_EQ(answer.success, !step.error);
        if (step.error) {
            EXPECT_TRUE(answer.error.value_or("").starts_with(step.error)) << answer.error.value_or("");
        }
        EXPECT_EQ(table_rows("203.0.113.9"), step.nine);
        EXPECT_EQ(table_rows("203.0.113.10"), step.ten);
    }
    EXPECT_EQ(read(record()), "203.0.113.9\n203.0.113.10");

    EXPECT_TRUE(test_support::run_async(handler.handle_disconnect()).success);
    EXPECT_EQ(table_rows("203.0.113.9"), "");
    EXPECT_EQ(table_rows("203.0.113.10"), "");
    EXPECT_FALSE(fs::exists(record()));
}

// An administrator's host route is theirs: AddBypassRoute over it fails and
// records nothing, and the Disconnect deletes only the route the service added.
TEST_F(Routes, AnAdministratorsRouteSurvivesABypassRouteOverItAndADisconnect) {
    ASSERT_TRUE(enter_own_network(" && ip route add 203.0.113.20/32 via 10.77.0.1"
                                  " && ip route add 203.0.113.21/32 via 10.77.0.3 metric 50"
                                  " && ip route add blackhole 203.0.113.22/32"));
    const std::map<std::string, std::string> administrators = {
        {"203.0.113.20", "203.0.113.20 via 10.77.0.1 dev cv0 \n"},
        {"203.0.113.21", "203.0.113.21 via 10.77.0.3 dev cv0 metric 50 \n"},
        {"203.0.113.22", "blackhole 203.0.113.22 \n"},
    };
    test_support::TempMachine machine;
    VpnHandler handler;
    with_real_routes(handler);

    // The same gateway, another gateway and metric, another kind of route.
    for (const auto& [ip, row] : administrators) {
        SCOPED_TRACE(ip);
        auto answer = commands::add_bypass_route(handler, {ip, "10.77.0.1"});
        EXPECT_FALSE(answer.success);
        EXPECT_EQ(answer.error, kObjectExists);
        EXPECT_EQ(table_rows(ip), row);
    }
    EXPECT_TRUE(handler.routes.routes().empty());
    EXPECT_FALSE(fs::exists(record()));
    ASSERT_TRUE(commands::add_bypass_route(handler, {"203.0.113.23", "10.77.0.1"}).success);
    EXPECT_EQ(read(record()), "203.0.113.23");

    EXPECT_TRUE(test_support::run_async(handler.handle_disconnect()).success);
    for (const auto& [ip, row] : administrators) EXPECT_EQ(table_rows(ip), row) << ip;
    EXPECT_EQ(table_rows("203.0.113.23"), "");
    EXPECT_FALSE(fs::exists(record()));
}

// An administrator's route to an address of ours, made after ours through
// another gateway with metric 50, is never taken: not by a move that is
// refused, nor by the add through our first gateway that follows, nor by a
// move that goes, nor by the Disconnect. One of theirs at our own route's
// metric refuses a move, since the kernel would replace the first of the two.
TEST_F(Routes, AnAdministratorsRouteBesideOursIsNeverTaken) {
    ASSERT_TRUE(enter_own_network());
    VpnHandler handler;
    with_real_routes(handler);

    const std::string ours = "203.0.113.9 via 10.77.0.1 dev cv0 proto 88 \n";
    const std::string theirs = "203.0.113.9 via 10.77.0.3 dev cv0 metric 50 \n";
    struct Step {
        const char* what;
        const char* before;  // what the administrator does first
        std::string gateway;
        const char* error;  // how the failure's text starts; none for success
        std::string rows;
    } steps[] = {
        {"ours", "", "10.77.0.1", nullptr, ours},
        {"theirs beside it, ours again", "ip route add 203.0.113.9/32 via 10.77.0.3 metric 50", "10.77.0.1", nullptr,
         ours + theirs},
        {"a move that is refused", "", "10.99.0.1", "route change failed: The route change failed: ", ours + theirs},
        {"our first gateway again", "", "10.77.0.1", nullptr, ours + theirs},
        {"a move", "", "10.77.0.4", nullptr, "203.0.113.9 via 10.77.0.4 dev cv0 proto 88 \n" + theirs},
        {"and back", "", "10.77.0.1", nullptr, ours + theirs},
        {"theirs at our metric", "ip route prepend 203.0.113.9/32 via 10.77.0.5", "10.77.0.4",
         "route change failed: The route change failed: ", "203.0.113.9 via 10.77.0.5 dev cv0 \n" + ours + theirs},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        if (*step.before) {
            ASSERT_EQ(std::system(step.before), 0);
        }
        auto answer = commands::add_bypass_route(handler, {"203.0.113.9", step.gateway});
        EXPECT_EQ(answer.success, !step.error) << answer.error.value_or("");
        if (step.error) {
            EXPECT_TRUE(answer.error.value_or("").starts_with(step.error)) << answer.error.value_or("");
        }
        EXPECT_EQ(table_rows("203.0.113.9"), step.rows);
    }
    EXPECT_EQ(read(record()), "203.0.113.9");

    EXPECT_TRUE(test_support::run_async(handler.handle_disconnect()).success);
    EXPECT_EQ(table_rows("203.0.113.9"), "203.0.113.9 via 10.77.0.5 dev cv0 \n" + theirs);
    EXPECT_FALSE(fs::exists(record()));
}

// The system drops our route when its interface goes down; an
// administrator's route may hold the address then, through another link or
// through our own gateway. Neither counts as ours: the add through our
// gateway and a move both fail, and the Disconnect leaves their route.
TEST_F(Routes, AnAdministratorsRouteWhereOursWasDroppedIsNotTakenForOurs) {
    ASSERT_TRUE(
        enter_own_network(" && ip link add cv2 type veth peer name cv3 && ip link set cv2 up && ip link set cv3 up"
                          " && ip addr add 10.78.0.2/24 dev cv2"));
    struct Case {
        const char* what;
        std::string route;  // the administrator's, as ip takes it
        std::string row;    // and as ip shows it
    } cases[] = {
        {"another link", "203.0.113.9/32 via 10.78.0.1", "203.0.113.9 via 10.78.0.1 dev cv2 \n"},
        {"our own gateway", "203.0.113.9/32 via 10.77.0.1", "203.0.113.9 via 10.77.0.1 dev cv0 \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VpnHandler handler;
        with_real_routes(handler);
        ASSERT_TRUE(commands::add_bypass_route(handler, {"203.0.113.9", "10.77.0.1"}).success);
        ASSERT_EQ(std::system("ip link set cv0 down"), 0);
        ASSERT_EQ(table_rows("203.0.113.9"), "") << "the system keeps no route through a link that is down";
        ASSERT_EQ(std::system("ip link set cv0 up"), 0);
        ASSERT_EQ(std::system(("ip route add " + c.route).c_str()), 0);

        for (const char* gateway : {"10.77.0.1", "10.77.0.3"}) {
            auto answer = commands::add_bypass_route(handler, {"203.0.113.9", gateway});
            EXPECT_FALSE(answer.success) << gateway;
            EXPECT_EQ(answer.error, kObjectExists) << gateway;
            EXPECT_EQ(table_rows("203.0.113.9"), c.row) << gateway;
        }
        EXPECT_TRUE(test_support::run_async(handler.handle_disconnect()).success);
        EXPECT_EQ(table_rows("203.0.113.9"), c.row);
        EXPECT_FALSE(fs::exists(record()));
        ASSERT_EQ(std::system(("ip route del " + c.route).c_str()), 0);
    }
}

// A move is one replace in the kernel: the routing table's own event stream
// shows the route through the new gateway and never the route deleted.
TEST_F(Routes, AMoveKeepsTheRouteInForce) {
    ASSERT_TRUE(enter_own_network());
    VpnHandler handler;
    with_real_routes(handler);
    ASSERT_TRUE(commands::add_bypass_route(handler, {"203.0.113.9", "10.77.0.1"}).success);

    const fs::path events = root_ / "events";
    test_support::Background monitor("/usr/bin/env", {"ip", "-4", "monitor", "route"}, events, root_ / "monitor.err");
    const auto seen = [&](const std::string& row) { return read(events).find(row) != std::string::npos; };
    // Listening once it reports a route the test adds.
    ASSERT_TRUE(test_support::eventually([&] {
        (void)std::system("ip route add 192.0.2.98/32 dev cv0 2>/dev/null; ip route del 192.0.2.98/32 dev cv0");
        return seen("192.0.2.98");
    }));

    ASSERT_TRUE(commands::add_bypass_route(handler, {"203.0.113.9", "10.77.0.3"}).success);
    EXPECT_EQ(table_rows("203.0.113.9"), "203.0.113.9 via 10.77.0.3 dev cv0 proto 88 \n");
    // Every event of the move is written before this one.
    ASSERT_EQ(std::system("ip route add 192.0.2.99/32 dev cv0"), 0);
    ASSERT_TRUE(test_support::eventually([&] { return seen("192.0.2.99"); }));
    monitor.signal(SIGTERM);
    (void)monitor.wait(std::chrono::seconds(10));

    const std::string log = read(events);
    EXPECT_NE(log.find("203.0.113.9 via 10.77.0.3 dev cv0 proto 88"), std::string::npos) << log;
    EXPECT_EQ(log.find("Deleted 203.0.113.9"), std::string::npos) << log;
}

}  // namespace
