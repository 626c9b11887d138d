// The IPv6 guard and the DNS guard.

#include "guard_fixture.hpp"
#include "guards/dns_guard.hpp"
#include "guards/ipv6_guard.hpp"

#include "support/service_names.hpp"

namespace guards_test {
namespace {

using LeakGuards = GuardTest;

// A second `enable()` is a no-op here, unlike the DNS guard's, which rebuilds itself. One
// sublayer, four filters and a single log line after two calls show that.
TEST_F(LeakGuards, Ipv6GuardOnceOnlyLoopbackPasses) {
    Ipv6Guard g;
    ASSERT_TRUE(g.enable());
    ASSERT_TRUE(g.enable());  // already on: nothing added
    auto s = snap();
    ASSERT_EQ(sublayer_keys(s), std::vector<pw::Guid>{wfp::keys::ipv6_guard});
    EXPECT_EQ(s.sublayers[0].sublayer.name, "Corvane IPv6 Guard");
    EXPECT_EQ(s.sublayers[0].sublayer.weight, 0xFFFE);
    // The names come in pairs because outgoing and incoming traffic are separate layers, each
    // needing its own loopback permit and its own block.
    EXPECT_EQ(
        filter_names(s, wfp::keys::ipv6_guard),
        (std::vector<std::string>{"Corvane: Permit IPv6 Loopback (Guard)", "Corvane: Permit IPv6 Loopback (Guard)",
                                  "Corvane: Block IPv6 Out (Guard)", "Corvane: Block IPv6 In (Guard)"}));
    EXPECT_EQ(count_logged("IPv6 guard enabled — all IPv6 blocked (except loopback)"), 1u);
    for (const auto& layer : {pw::layers::connect_v6, pw::layers::accept_v6}) {
        EXPECT_EQ(decide(s, layer, "::1", 80, 6), pw::Verdict::permit);
        EXPECT_EQ(decide(s, layer, "2001:db8::1", 80, 6), pw::Verdict::block);
    }
    // The guard's filters sit in the IPv6 layers, so IPv4 traffic passes as before.
    EXPECT_EQ(decide(s, pw::layers::connect_v4, "93.184.216.34", 80, 6), pw::Verdict::permit);
    g.drop();
    // Dropping a guard that is already off does nothing, so the message below is still counted
    // once.
    g.drop();
    EXPECT_EQ(count_logged("IPv6 guard disabled — IPv6 restored"), 1u);
    EXPECT_TRUE(snap().sublayers.empty());
}

// Makes one platform call fail per row and expects the whole `enable()` to be undone, even when
// the failure comes at the commit, after the sublayer and all four filters were added.
TEST_F(LeakGuards, Ipv6GuardFailuresLeaveItOff) {
    Ipv6Guard g;
    struct Failure {
        pw::testing::Call call;
        // Which call of that kind fails, counted from 1. Filters are added in the order loopback
        // out, loopback in, block out, block in, so 2 hits the incoming loopback permit and 4 the
        // last block. A new filter in between shifts these numbers.
        unsigned nth;
        std::string text;
    } failures[] = {
        {pw::testing::Call::engine_open, 1, "IPv6Guard: failed to open WFP engine: error -2144206830"},
        {pw::testing::Call::transaction_begin, 1, "IPv6Guard: failed to begin transaction: error -2144206830"},
        {pw::testing::Call::sublayer_add, 1, "IPv6Guard: failed to add sublayer: error -2144206830"},
        {pw::testing::Call::filter_add, 2, "IPv6Guard: failed to add loopback permit (Accept): error -2144206830"},
        {pw::testing::Call::filter_add, 4,
         "IPv6Guard: failed to add block filter 'Corvane: Block IPv6 In (Guard)': error -2144206830"},
        {pw::testing::Call::transaction_commit, 1, "IPv6Guard: failed to commit transaction: error -2144206830"},
    };
    for (const auto& f : failures) {
        // The guard object is reused for each row, so a row also shows that a failed `enable()`
        // does not stop the next one from starting afresh.
        pw::testing::fail_call(f.call, f.nth, pw::kTimeout);
        auto r = g.enable();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), f.text);
        EXPECT_FALSE(g.is_active());
        EXPECT_TRUE(snap().sublayers.empty());
    }
}

// Enabling again takes the old guard down and builds a new one, which is why the log reads
// enabled, disabled, enabled and the snapshot holds one sublayer.
TEST_F(LeakGuards, DnsGuardReplacesItselfAndKeepsDnsInTheTunnel) {
    DnsGuard g;
    ASSERT_TRUE(g.enable("lo"));
    ASSERT_TRUE(g.enable("lo"));
    auto m = sink_->messages();
    EXPECT_EQ(m,
              (std::vector<std::string>{"DNS guard enabled: DNS only through 'lo' and loopback", "DNS guard disabled",
                                        "DNS guard enabled: DNS only through 'lo' and loopback"}));
    auto s = snap();
    ASSERT_EQ(sublayer_keys(s), std::vector<pw::Guid>{wfp::keys::dns_guard});
    EXPECT_EQ(s.sublayers[0].sublayer.name, "Corvane: DNS Guard");
    EXPECT_EQ(s.sublayers[0].sublayer.description, "Keeps DNS inside the VPN tunnel");
    EXPECT_EQ(s.sublayers[0].sublayer.weight, 0xFFFD);
    EXPECT_EQ(filter_names(s, wfp::keys::dns_guard),
              (std::vector<std::string>{"Corvane: DNS Guard: permit tunnel", "Corvane: DNS Guard: permit loopback",
                                        "Corvane: DNS Guard: block port 53 outside the tunnel",
                                        "Corvane: DNS Guard: block port 853 outside the tunnel"}));
    const auto tunnel = *platform::ip_helper::convert_interface_alias_to_luid("lo");
    // An interface other than `lo`, used for traffic that leaves outside the tunnel.
    const auto physical = platform::ip_helper::luid_from_index(4000);
    const auto C4 = pw::layers::connect_v4;
    EXPECT_EQ(decide(s, C4, "8.8.8.8", 53, 17, physical), pw::Verdict::block);
    EXPECT_EQ(decide(s, C4, "8.8.8.8", 53, 6, physical), pw::Verdict::block);
    EXPECT_EQ(decide(s, C4, "1.1.1.1", 853, 6, physical), pw::Verdict::block);
    EXPECT_EQ(decide(s, C4, "8.8.8.8", 53, 17, tunnel), pw::Verdict::permit);
    // Permitted for its loopback address, although the flow names the interface outside the
    // tunnel.
    EXPECT_EQ(decide(s, C4, "127.0.0.1", 53, 17, physical), pw::Verdict::permit);
    // Other ports are left alone, so the guard by itself does not keep ordinary traffic in the
    // tunnel.
    EXPECT_EQ(decide(s, C4, "8.8.8.8", 443, 6, physical), pw::Verdict::permit);
}

TEST_F(LeakGuards, DnsGuardUnknownAliasChangesNothing) {
    DnsGuard g;
    ASSERT_TRUE(g.enable("lo"));
    // The alias is resolved before the old guard is touched, so an unknown name fails while the
    // four old filters are still in place.
    auto r = g.enable("corvane-none0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "DnsGuard: interface 'corvane-none0' not found: error 87");
    EXPECT_TRUE(g.is_active()) << "an open guard stays open";
    EXPECT_EQ(filter_names(snap(), wfp::keys::dns_guard).size(), 4u);

    // A failure after the old guard went leaves none.
    pw::testing::fail_call(pw::testing::Call::filter_add, 3, pw::kTimeout);
    r = g.enable("lo");
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error(),
        "DnsGuard: failed to add filter 'Corvane: DNS Guard: block port 53 outside the tunnel': error -2144206830");
    EXPECT_FALSE(g.is_active());
    EXPECT_TRUE(snap().sublayers.empty());
}

// The service of the test below, as a fresh process: the test's own has
// the handler's worker thread, which a forked copy could find holding a lock.
TEST(InChild, ServiceWithBothLeakGuards) {
    if (!test_support::in_child()) GTEST_SKIP() << "runs as the service of the outer test";
    Ipv6Guard v6;
    DnsGuard dns;
    // The DNS guard is tried only if the IPv6 guard came up. Both are locals, so holding here
    // keeps them in force until the outer test kills the process.
    test_support::report_and_hold(v6.enable() && dns.enable("lo"));
}

TEST_F(LeakGuards, KilledServiceTakesTheGuardsWithIt) {
    test_support::ChildTest service("InChild.ServiceWithBothLeakGuards");
    ASSERT_TRUE(service.reached()) << service.output();
    EXPECT_EQ(snap().sublayers.size(), 2u);
    // A killed process runs no destructors, so neither guard can drop itself. The empty snapshots
    // below therefore show the platform removing the filters along with their owner.
    service.kill();
    EXPECT_TRUE(snap().sublayers.empty());
    EXPECT_TRUE(snap().filters.empty());
}

}  // namespace
}  // namespace guards_test
