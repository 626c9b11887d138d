// The RemoveBypassRoute command against a stand-in `route` that notes its
// runs: only what the service recorded is removed, and the record follows.

#include "pipe/route_and_kill_switch_commands.hpp"
#include "common/log.hpp"
#include "platform/process.hpp"
#include "tunnel/vpn_handler.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/service_names.hpp"

namespace {

namespace fs = std::filesystem;

// Points the command runner at a folder whose `route` is a small script, so no test touches the
// machine's real routes. Tests compare three things: the runs noted by the script, the list in
// memory and the record file.
class RouteCommands : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-route-commands-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        fs::create_directories(root_ / "tools");
        auto route = root_ / "tools" / "route";
        // `$*` joins the arguments, so each run adds one line to `runs`. The stream is a temporary
        // and is closed at the end of this statement; running a script still open for writing
        // could fail.
        std::ofstream(route) << "#!/bin/sh\necho \"$*\" >> " << (root_ / "runs").string() << "\nexit 0\n";
        ::chmod(route.c_str(), 0755);
        sink_ = std::make_shared<corvane_common::logging::MemorySink>();
        corvane_common::logging::install(
            {corvane_common::logging::Filter::parse("info"), corvane_common::logging::Colour::never, sink_});
        // Handler and route manager share one runner, so runs started by either end up in the same
        // notes.
        handler_.runner = std::make_shared<const CommandRunner>(root_ / "tools");
        handler_.routes = RouteManager(record(), handler_.runner);
    }
    void TearDown() override {
        handler_.routes.routes().clear();  // nothing left for the drop to delete
        corvane_common::logging::install(
            {corvane_common::logging::Filter::parse("off"), corvane_common::logging::Colour::never, nullptr});
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path record() const { return root_ / "bypass_routes.txt"; }
    std::string read(const fs::path& p) const {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // A missing file gives an empty list, which is how "nothing was run" looks.
    std::vector<std::string> runs() const {
        std::vector<std::string> out;
        std::ifstream in(root_ / "runs");
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // Returns nothing on success and the error text otherwise. A failure without a text gets a
    // marker, so it cannot pass for a success.
    std::optional<std::string> remove(const std::string& ip) {
        auto answer = commands::remove_bypass_route(handler_, corvane_common::ipc::command::RemoveBypassRoute{ip});
        if (answer.success) return std::nullopt;
        return answer.error.value_or("<no text>");
    }

    fs::path root_;
    std::shared_ptr<corvane_common::logging::MemorySink> sink_;
    VpnHandler handler_;
};

TEST_F(RouteCommands, RemovingARecordedRouteDeletesItOnceAndRewritesTheRecord) {
    // The address is listed twice on purpose: one `delete` is run, yet both entries go.
    handler_.routes.routes() = {"10.0.0.1", "10.0.0.2", "10.0.0.1", "10.0.0.3"};
    EXPECT_EQ(remove("10.0.0.1"), std::nullopt);
    EXPECT_EQ(runs(), std::vector<std::string>{"delete 10.0.0.1"});
    EXPECT_EQ(handler_.routes.routes(), (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
    // The addresses are separated by line breaks, with none after the last.
    EXPECT_EQ(read(record()), "10.0.0.2\n10.0.0.3");
    EXPECT_EQ(sink_->messages(), std::vector<std::string>{"Removed bypass route for 10.0.0.1"});

    // The last one gone takes the record with it.
    EXPECT_EQ(remove("10.0.0.2"), std::nullopt);
    EXPECT_EQ(remove("10.0.0.3"), std::nullopt);
    EXPECT_TRUE(handler_.routes.routes().empty());
    EXPECT_FALSE(fs::exists(record()));
}

TEST_F(RouteCommands, WhatWasNotRecordedOrIsNoAddressIsRefusedWithoutARun) {
    handler_.routes.routes() = {"10.0.0.1"};
    struct Case {
        std::string ip, error;
    };
    // The first address is valid but not recorded. The others resemble the recorded one, with a
    // trailing blank and a leading zero, and are refused as invalid instead of being tidied into a
    // match.
    for (const auto& c :
         {Case{"10.0.0.2", "Route 10.0.0.2 was not added by Corvane"},
          Case{"10.0.0.1 ", "Invalid IP address: 10.0.0.1 "}, Case{"010.0.0.1", "Invalid IP address: 010.0.0.1"}}) {
        EXPECT_EQ(remove(c.ip), c.error);
    }
    EXPECT_TRUE(runs().empty());
    EXPECT_EQ(handler_.routes.routes(), std::vector<std::string>{"10.0.0.1"});
    // A refusal writes nothing at info level or above, the level the sink was installed with.
    EXPECT_TRUE(sink_->messages().empty());
}

// Each address costs a `route` run under the tunnel-state lock, to add and
// again to remove: a list past the bound is refused before anything runs.
TEST_F(RouteCommands, LongAddressListsAreRefusedBeforeAnyRun) {
    auto addresses = [](std::size_t count) {
        std::vector<std::string> ips;
        for (std::size_t i = 0; i < count; ++i) ips.push_back(fmt::format("10.{}.{}.1", i / 256, i % 256));
        return ips;
    };
    struct Case {
        std::vector<std::string> held, ips;
        std::string error;
    };
    // The bound covers held and new addresses together. In the last case a single new one is
    // refused, because 256 + 1 = 257.
    for (const auto& c : {Case{{}, addresses(257), "Too many addresses: 257 (max 256)"},
                          Case{{}, addresses(5000), "Too many addresses: 5000 (max 256)"},
                          Case{addresses(256), {"192.0.2.9"}, "Too many addresses: 257 (max 256)"}}) {
        SCOPED_TRACE(c.ips.size());
        handler_.routes.routes() = c.held;
        auto answer = commands::add_bypass_routes(handler_, {c.ips, "192.0.2.1"});
        EXPECT_FALSE(answer.success);
        EXPECT_EQ(answer.error, c.error);
        EXPECT_TRUE(runs().empty());
        // The list is refused as a whole: no part of it is added up to the bound.
        EXPECT_EQ(handler_.routes.routes(), c.held);
    }
    // At the bound, an address already held is still added again (held here
    // through no known gateway, it is changed over to the one given).
    handler_.routes.routes() = addresses(256);
    EXPECT_TRUE(commands::add_bypass_routes(handler_, {{"10.0.0.1"}, "192.0.2.1"}).success);
    EXPECT_EQ(runs(), (std::vector<std::string>{"change 10.0.0.1 mask 255.255.255.255 192.0.2.1"}));
    EXPECT_EQ(handler_.routes.routes().size(), 256u);
}

}  // namespace
