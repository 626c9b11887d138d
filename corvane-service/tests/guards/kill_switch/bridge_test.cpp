// The bridge: fixed keys, replacement, removal, and what outlives a killed
// service.

#include "guard_fixture.hpp"

#include "support/service_names.hpp"

namespace guards_test {
namespace {

using Bridge = GuardTest;

std::vector<corvane_common::net::Ipv4> addresses(size_t n) {
    std::vector<corvane_common::net::Ipv4> out;
    for (size_t i = 0; i < n; ++i)
        out.push_back({198, static_cast<uint8_t>(18 + i / 65536), static_cast<uint8_t>(i / 256 % 256),
                       static_cast<uint8_t>(i % 256)});
    return out;
}

std::vector<pw::Guid> filter_keys(const pw::Snapshot& s) {
    std::vector<pw::Guid> keys;
    for (const auto& f : s.filters) keys.push_back(f.filter.key);
    return keys;
}

TEST_F(Bridge, ArmsUnderFixedKeysAndIsReplacedNotDoubled) {
    const auto endpoint = std::make_pair(ip("203.0.113.7"), uint16_t(443));
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(kill_switch::arm_bridge(endpoint, addresses(3)));
        auto s = snap();
        ASSERT_EQ(sublayer_keys(s), std::vector<pw::Guid>{wfp::keys::bridge_sublayer});
        EXPECT_FALSE(s.sublayers[0].owner.dynamic);
        EXPECT_EQ(s.sublayers[0].sublayer.name, "Corvane Kill Switch");
        ASSERT_EQ(s.filters.size(), 28u);
        for (uint16_t i = 0; i < 28; ++i) EXPECT_EQ(s.filters[i].filter.key, wfp::keys::bridge_filter_key(i));
        EXPECT_EQ(s.filters[0].filter.name, "Corvane: Permit Loopback");
    }
    EXPECT_EQ(count_logged("Kill switch bridge armed: traffic stays blocked while the service is stopped"), 2u);
    // Removal deletes 0..27, stops at the answer for 28, then the sublayer.
    int filter_deletes = 0, sublayer_deletes = 0;
    pw::testing::set_call_hook([&](pw::testing::Call c) {
        filter_deletes += c == pw::testing::Call::filter_delete;
        sublayer_deletes += c == pw::testing::Call::sublayer_delete;
    });
    ASSERT_TRUE(kill_switch::remove_bridge().value_or(false));
    pw::testing::set_call_hook(nullptr);
    EXPECT_EQ(filter_deletes, 29);
    EXPECT_EQ(sublayer_deletes, 1);
    // The layout of a bridge key: "VDNZNPTK" "Bridg" 0x00 and the index big-endian.
    auto k = wfp::keys::bridge_filter_key(0x0102);
    EXPECT_EQ(std::string(k.bytes.begin(), k.bytes.begin() + 13), "VDNZNPTKBridg");
    EXPECT_EQ(k.bytes[13], 0);
    EXPECT_EQ(k.bytes[14], 1);
    EXPECT_EQ(k.bytes[15], 2);

    // Without a server: 20 + 2n.
    ASSERT_TRUE(kill_switch::arm_bridge(std::nullopt, addresses(2)));
    EXPECT_EQ(snap().filters.size(), 24u);
}

TEST_F(Bridge, RemovalReportsWhetherAnythingWasThere) {
    auto none = kill_switch::remove_bridge();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_FALSE(logged("Kill switch bridge removed"));

    ASSERT_TRUE(kill_switch::arm_bridge(std::nullopt, {}));
    auto removed = kill_switch::remove_bridge();
    ASSERT_TRUE(removed);
    EXPECT_TRUE(*removed);
    EXPECT_TRUE(logged("Kill switch bridge removed"));
    EXPECT_TRUE(snap().sublayers.empty());
    EXPECT_TRUE(snap().filters.empty());
}

TEST_F(Bridge, AGapStopsTheDeletionAndNothingIsHalfRemoved) {
    ASSERT_TRUE(kill_switch::arm_bridge(std::nullopt, {}));
    {
        auto e = pw::Engine::open({0, 0});
        ASSERT_TRUE(e);
        ASSERT_EQ(e->filter_delete_by_key(wfp::keys::bridge_filter_key(1)), pw::kSuccess);
    }
    auto r = kill_switch::remove_bridge();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to delete bridge sublayer: error code 0x8032000a");
    EXPECT_EQ(snap().filters.size(), 19u);

    pw::testing::fail_call(pw::testing::Call::filter_delete, 1, pw::kErrorAccessDenied);
    EXPECT_EQ(kill_switch::remove_bridge().error(), "Failed to delete bridge filter 0: error code 0x5");
}

TEST_F(Bridge, AtMost4096Filters) {
    const auto endpoint = std::make_pair(ip("203.0.113.7"), uint16_t(443));
    auto too_many = kill_switch::arm_bridge(endpoint, addresses(2038));
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error(), "too many bridge filters");
    EXPECT_TRUE(snap().sublayers.empty());

    ASSERT_TRUE(kill_switch::arm_bridge(endpoint, addresses(2037)));
    auto s = snap();
    ASSERT_EQ(s.filters.size(), 4096u);
    EXPECT_EQ(s.filters.back().filter.key, wfp::keys::bridge_filter_key(4095));
    auto removed = kill_switch::remove_bridge();
    ASSERT_TRUE(removed);
    EXPECT_TRUE(snap().filters.empty());
}

TEST_F(Bridge, FailedArmingLeavesNothingNew) {
    ASSERT_TRUE(kill_switch::arm_bridge(std::nullopt, {}));
    const auto before = filter_keys(snap());
    pw::testing::fail_call(pw::testing::Call::transaction_commit, 1, pw::kTimeout);
    auto r = kill_switch::arm_bridge(std::make_pair(ip("203.0.113.7"), uint16_t(1)), addresses(4));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to commit WFP transaction: error code -2144206830");
    EXPECT_EQ(filter_keys(snap()), before);
}

// The service of the test below, as a fresh process: the test's own has
// the handler's worker thread, which a forked copy could find holding a lock.
TEST(InChild, ServiceWithAKillSwitchAndItsBridge) {
    if (!test_support::in_child()) GTEST_SKIP() << "runs as the service of the outer test";
    KillSwitch k;
    test_support::report_and_hold(
        k.enable(ip("203.0.113.7"), 443, std::nullopt, {ip("198.51.100.1")}, {}) &&
        kill_switch::arm_bridge(std::make_pair(ip("203.0.113.7"), uint16_t(443)), {ip("198.51.100.1")}));
}

// A service killed with SIGKILL: its dynamic kill switch goes with it, the
// bridge stays and still blocks while no service runs.
TEST_F(Bridge, OutlivesAKilledServiceTheDynamicSetDoesNot) {
    test_support::ChildTest service("InChild.ServiceWithAKillSwitchAndItsBridge");
    ASSERT_TRUE(service.reached()) << service.output();
    EXPECT_EQ(sublayer_keys(snap()), (std::vector<pw::Guid>{wfp::keys::kill_switch_first, wfp::keys::bridge_sublayer}));
    service.kill();

    auto s = snap();
    ASSERT_EQ(sublayer_keys(s), std::vector<pw::Guid>{wfp::keys::bridge_sublayer});
    EXPECT_EQ(s.filters.size(), 24u);
    EXPECT_EQ(decide(s, pw::layers::connect_v4, "93.184.216.34", 443, 6), pw::Verdict::block);
    EXPECT_EQ(decide(s, pw::layers::connect_v6, "2001:db8::1", 443, 6), pw::Verdict::block);
    EXPECT_EQ(decide(s, pw::layers::connect_v4, "203.0.113.7", 443, 6), pw::Verdict::permit);
    EXPECT_EQ(decide(s, pw::layers::connect_v4, "198.51.100.1", 443, 6), pw::Verdict::permit);
    EXPECT_EQ(decide(s, pw::layers::connect_v4, "1.1.1.1", 53, 17), pw::Verdict::permit);
}

}  // namespace
}  // namespace guards_test
