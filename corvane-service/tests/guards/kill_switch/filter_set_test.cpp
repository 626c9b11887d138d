// The kill switch's filter sets, the key alternation and the swap.

#include "guard_fixture.hpp"

#include "support/service_names.hpp"

namespace guards_test {
namespace {

using KillSwitchSet = GuardTest;

const uint64_t kLoLuid = *platform::ip_helper::convert_interface_alias_to_luid("lo");

struct Row {
    std::string name;
    pw::Guid layer;
    pw::Action action;
    std::optional<uint8_t> weight;
    std::vector<pw::Condition> conditions;
};

std::vector<Row> rows(const pw::Snapshot& s, const pw::Guid& sublayer) {
    std::vector<Row> out;
    for (const auto& f : s.filters)
        if (f.filter.sublayer == sublayer)
            out.push_back({f.filter.name, f.filter.layer, f.filter.action, f.filter.weight, f.filter.conditions});
    return out;
}

const auto C4 = pw::layers::connect_v4;
const auto A4 = pw::layers::accept_v4;
const auto C6 = pw::layers::connect_v6;
const auto A6 = pw::layers::accept_v6;
const auto P = pw::Action::permit;
const auto B = pw::Action::block;
const std::optional<uint8_t> E;  // engine-assigned

pw::Condition remote(const char* address, const char* mask) {
    return {pw::fields::remote_address, pw::MatchType::equal,
            pw::ConditionValue::addr_mask(wfp::host_order(ip(address)), wfp::host_order(ip(mask)))};
}
pw::Condition udp() { return {pw::fields::protocol, pw::MatchType::equal, pw::ConditionValue::u8(17)}; }
pw::Condition port(uint16_t p) { return {pw::fields::remote_port, pw::MatchType::equal, pw::ConditionValue::u16(p)}; }

// The ordered list of the set: the rows present for the shape, with their
// match conditions.
std::vector<Row> expected_set(std::optional<uint64_t> tunnel, std::optional<std::string> server,
                              const std::vector<std::string>& bypass) {
    std::vector<Row> r;
    auto pair = [&](const std::string& n, const pw::Condition& c) {
        r.push_back({"Corvane: " + n, C4, P, 14, {c}});
        r.push_back({"Corvane: " + n, A4, P, 14, {c}});
    };
    if (tunnel) {
        const pw::Condition luid{pw::fields::local_interface, pw::MatchType::equal, pw::ConditionValue::u64(*tunnel)};
        r.push_back({"Corvane: Permit VPN Tunnel Out", C4, P, 15, {luid}});
        r.push_back({"Corvane: Permit VPN Tunnel In", A4, P, 15, {luid}});
    }
    pair("Permit Loopback", remote("127.0.0.0", "255.0.0.0"));
    if (server) pair("Permit VPN Server", remote(server->c_str(), "255.255.255.255"));
    r.push_back({"Corvane: Permit DHCP 67", C4, P, 14, {udp(), port(67)}});
    r.push_back({"Corvane: Permit DHCP 68", C4, P, 14, {udp(), port(68)}});
    if (!tunnel) {
        r.push_back({"Corvane: Permit DNS 1.1.1.1 (transition)",
                     C4,
                     P,
                     14,
                     {udp(), port(53), remote("1.1.1.1", "255.255.255.255")}});
        r.push_back({"Corvane: Permit DNS 8.8.8.8 (transition)",
                     C4,
                     P,
                     14,
                     {udp(), port(53), remote("8.8.8.8", "255.255.255.255")}});
    }
    for (const auto& b : bypass) pair("Permit Bypass " + b, remote(b.c_str(), "255.255.255.255"));
    pair("Permit LAN 10.x", remote("10.0.0.0", "255.0.0.0"));
    pair("Permit LAN 172.16.x", remote("172.16.0.0", "255.240.0.0"));
    pair("Permit LAN 192.168.x", remote("192.168.0.0", "255.255.0.0"));
    pair("Permit Link-Local", remote("169.254.0.0", "255.255.0.0"));
    const pw::Condition v6_loopback{pw::fields::remote_address, pw::MatchType::equal,
                                    pw::ConditionValue::bytes16(wfp::ipv6_loopback())};
    r.push_back({"Corvane: Permit IPv6 Loopback", C6, P, 15, {v6_loopback}});
    r.push_back({"Corvane: Permit IPv6 Loopback", A6, P, 15, {v6_loopback}});
    r.push_back({"Corvane: Block All IPv4 Out", C4, B, E, {}});
    r.push_back({"Corvane: Block All IPv4 In", A4, B, E, {}});
    r.push_back({"Corvane: Block All IPv6 Out", C6, B, E, {}});
    r.push_back({"Corvane: Block All IPv6 In", A6, B, E, {}});
    return r;
}

void expect_rows(const std::vector<Row>& got, const std::vector<Row>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].name, want[i].name) << "row " << i;
        EXPECT_EQ(got[i].layer, want[i].layer) << want[i].name;
        EXPECT_EQ(got[i].action, want[i].action) << want[i].name;
        EXPECT_EQ(got[i].weight, want[i].weight) << want[i].name;
        // All conditions must hold; their order carries no meaning.
        EXPECT_TRUE(got[i].conditions.size() == want[i].conditions.size() &&
                    std::is_permutation(got[i].conditions.begin(), got[i].conditions.end(), want[i].conditions.begin()))
            << want[i].name << " has other conditions";
    }
}

TEST_F(KillSwitchSet, ShapesHoldTheOrderedList) {
    struct Shape {
        const char* what;
        std::optional<std::string> tunnel;
        std::optional<corvane_common::net::Ipv4> server;
        std::vector<corvane_common::net::Ipv4> bypass;
        size_t count;
    } shapes[] = {
        {"tunnel set with server", "lo", ip("203.0.113.7"), {}, 22},
        {"transition with server and 2 bypass",
         std::nullopt,
         ip("203.0.113.7"),
         {ip("198.51.100.1"), ip("198.51.100.2")},
         26},
        {"transition with server and no bypass", std::nullopt, ip("203.0.113.7"), {}, 22},
        {"transition without server, 3 bypass",
         std::nullopt,
         std::nullopt,
         {ip("198.51.100.1"), ip("198.51.100.2"), ip("198.51.100.3")},
         26},
    };
    for (const auto& s : shapes) {
        SCOPED_TRACE(s.what);
        KillSwitch k;
        ASSERT_TRUE(k.enable(s.server, 443, s.tunnel, s.bypass, {}));
        auto snapshot = snap();
        ASSERT_EQ(snapshot.sublayers.size(), 1u);
        const auto& sub = snapshot.sublayers[0].sublayer;
        EXPECT_EQ(sub.key, wfp::keys::kill_switch_first);
        EXPECT_EQ(sub.name, "Corvane Kill Switch");
        EXPECT_EQ(sub.description, "Blocks non-VPN traffic when kill switch is active");
        EXPECT_EQ(sub.weight, 0xFFFF);
        EXPECT_TRUE(snapshot.sublayers[0].owner.dynamic);
        std::vector<std::string> bypass;
        for (const auto& b : s.bypass) bypass.push_back(corvane_common::net::ipv4_text(b));
        auto got = rows(snapshot, sub.key);
        EXPECT_EQ(got.size(), s.count);
        std::optional<uint64_t> luid;
        if (s.tunnel) luid = kLoLuid;
        std::optional<std::string> server;
        if (s.server) server = corvane_common::net::ipv4_text(*s.server);
        expect_rows(got, expected_set(luid, server, bypass));
        k.drop();
    }
    EXPECT_TRUE(logged("Kill switch enabled (server: Some(203.0.113.7):443, tunnel: lo)"));
    EXPECT_TRUE(logged("Kill switch enabled (server: None:443, tunnel: none, transition)"));
    EXPECT_TRUE(snap().sublayers.empty());
}

TEST_F(KillSwitchSet, ARepeatedBypassAddressIsPermittedOnce) {
    KillSwitch k;
    ASSERT_TRUE(k.enable(std::nullopt, 0, std::nullopt,
                         {ip("198.51.100.1"), ip("198.51.100.2"), ip("198.51.100.1"), ip("198.51.100.2")}, {}));
    expect_rows(rows(snap(), wfp::keys::kill_switch_first),
                expected_set(std::nullopt, std::nullopt, {"198.51.100.1", "198.51.100.2"}));
}

TEST_F(KillSwitchSet, WhatEachSetLetsThrough) {
    KillSwitch k;
    const std::vector<corvane_common::net::Ipv4> bypass{ip("198.51.100.1")};
    ASSERT_TRUE(k.enable(ip("203.0.113.7"), 443, std::nullopt, bypass, {}));
    auto transition = snap();
    ASSERT_TRUE(k.enable(ip("203.0.113.7"), 443, std::string("lo"), {}, {}));
    auto tunnel = snap();
    ASSERT_EQ(tunnel.sublayers.size(), 1u) << "the old set is gone after the swap";
    constexpr uint8_t udp = 17, tcp = 6;
    const uint64_t other_if = platform::ip_helper::luid_from_index(4000);
    struct Flow {
        const char* what;
        pw::Guid layer;
        const char* remote;
        std::optional<uint16_t> port;
        std::optional<uint8_t> proto;
        std::optional<uint64_t> luid;
        pw::Verdict in_transition, in_tunnel;
    } flows[] = {
        {"through the tunnel", C4, "93.184.216.34", 443, tcp, kLoLuid, pw::Verdict::block, pw::Verdict::permit},
        {"into the tunnel", A4, "93.184.216.34", 443, tcp, kLoLuid, pw::Verdict::block, pw::Verdict::permit},
        {"public address elsewhere", C4, "93.184.216.34", 443, tcp, other_if, pw::Verdict::block, pw::Verdict::block},
        {"UDP 53 to 1.1.1.1", C4, "1.1.1.1", 53, udp, other_if, pw::Verdict::permit, pw::Verdict::block},
        {"UDP 53 to 8.8.8.8", C4, "8.8.8.8", 53, udp, other_if, pw::Verdict::permit, pw::Verdict::block},
        {"TCP 53 to 1.1.1.1", C4, "1.1.1.1", 53, tcp, other_if, pw::Verdict::block, pw::Verdict::block},
        {"UDP 53 to another resolver", C4, "9.9.9.9", 53, udp, other_if, pw::Verdict::block, pw::Verdict::block},
        {"the server, any port", C4, "203.0.113.7", 8443, tcp, other_if, pw::Verdict::permit, pw::Verdict::permit},
        {"bypass address", C4, "198.51.100.1", 443, tcp, other_if, pw::Verdict::permit, pw::Verdict::block},
        {"10.x", C4, "10.20.30.40", 22, tcp, other_if, pw::Verdict::permit, pw::Verdict::permit},
        {"172.16.x", A4, "172.31.255.1", 22, tcp, other_if, pw::Verdict::permit, pw::Verdict::permit},
        {"172.32 is public", C4, "172.32.0.1", 22, tcp, other_if, pw::Verdict::block, pw::Verdict::block},
        {"192.168.x", A4, "192.168.1.20", 22, tcp, other_if, pw::Verdict::permit, pw::Verdict::permit},
        {"169.254.x", C4, "169.254.1.1", 80, tcp, other_if, pw::Verdict::permit, pw::Verdict::permit},
        {"127.x", C4, "127.0.0.53", 53, udp, other_if, pw::Verdict::permit, pw::Verdict::permit},
        {"DHCP", C4, "255.255.255.255", 67, udp, other_if, pw::Verdict::permit, pw::Verdict::permit},
        {"::1 out", C6, "::1", 80, tcp, std::nullopt, pw::Verdict::permit, pw::Verdict::permit},
        {"::1 in", A6, "::1", 80, tcp, std::nullopt, pw::Verdict::permit, pw::Verdict::permit},
        {"other IPv6 out", C6, "2001:db8::1", 443, tcp, kLoLuid, pw::Verdict::block, pw::Verdict::block},
        {"other IPv6 in", A6, "2001:db8::1", 443, tcp, std::nullopt, pw::Verdict::block, pw::Verdict::block},
    };
    for (const auto& f : flows) {
        EXPECT_EQ(decide(transition, f.layer, f.remote, f.port, f.proto, f.luid), f.in_transition)
            << f.what << " (transition)";
        EXPECT_EQ(decide(tunnel, f.layer, f.remote, f.port, f.proto, f.luid), f.in_tunnel) << f.what << " (tunnel)";
    }
}

TEST_F(KillSwitchSet, KeysAlternateAndStartOverAfterATurnOff) {
    KillSwitch k;
    EXPECT_EQ(k.sublayer_key(), wfp::keys::kill_switch_first);
    std::vector<pw::Guid> used;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(k.enable(std::nullopt, 0, std::nullopt, {}, {}));
        auto keys = sublayer_keys(snap());
        ASSERT_EQ(keys.size(), 1u);
        used.push_back(keys[0]);
    }
    k.drop();
    EXPECT_TRUE(logged("Kill switch disabled"));
    EXPECT_FALSE(k.is_active());
    ASSERT_TRUE(k.enable(std::nullopt, 0, std::nullopt, {}, {}));
    used.push_back(sublayer_keys(snap()).at(0));
    EXPECT_EQ(used, (std::vector<pw::Guid>{wfp::keys::kill_switch_first, wfp::keys::kill_switch_second,
                                           wfp::keys::kill_switch_first, wfp::keys::kill_switch_first}));
}

TEST_F(KillSwitchSet, BothSetsAreInForceDuringTheSwap) {
    KillSwitch k;
    ASSERT_TRUE(k.enable(ip("203.0.113.7"), 443, std::string("lo"), {}, {}));
    std::optional<pw::Snapshot> mid;
    pw::testing::set_call_hook([&](pw::testing::Call c) {
        // The old session's close comes right after the new commit.
        if (c == pw::testing::Call::engine_close && !mid) mid = snap();
    });
    ASSERT_TRUE(k.enable(ip("203.0.113.7"), 443, std::nullopt, {}, {}));
    pw::testing::set_call_hook(nullptr);
    ASSERT_TRUE(mid.has_value());
    EXPECT_EQ(sublayer_keys(*mid),
              (std::vector<pw::Guid>{wfp::keys::kill_switch_first, wfp::keys::kill_switch_second}));
    EXPECT_EQ(decide(*mid, C4, "93.184.216.34", 443, 6), pw::Verdict::block);
    EXPECT_EQ(decide(*mid, C4, "203.0.113.7", 443, 6), pw::Verdict::permit);
    EXPECT_EQ(decide(*mid, C4, "127.0.0.1", 80, 6), pw::Verdict::permit);
    EXPECT_EQ(sublayer_keys(snap()), std::vector<pw::Guid>{wfp::keys::kill_switch_second});
}

TEST_F(KillSwitchSet, AFailedEnableKeepsTheOldSetAndTheToggle) {
    KillSwitch k;
    ASSERT_TRUE(k.enable(std::nullopt, 0, std::nullopt, {}, {}));
    const auto before = snap();
    struct Failure {
        pw::testing::Call call;
        unsigned nth;
        std::string text;
    } failures[] = {
        {pw::testing::Call::transaction_commit, 1, "Failed to commit WFP transaction: error code -2144206830"},
        {pw::testing::Call::engine_open, 1, "Failed to open WFP engine: error code -2144206830"},
        {pw::testing::Call::transaction_begin, 1, "Failed to begin WFP transaction: error code -2144206830"},
        {pw::testing::Call::sublayer_add, 1, "Failed to add sublayer: error code -2144206830"},
        // The second filter of the loopback permit: its first one was added.
        {pw::testing::Call::filter_add, 2, "Failed to add filter 'Permit Loopback' (AcceptV4): error -2144206830"},
        {pw::testing::Call::filter_add, 6,
         "Failed to add DNS permit 'Permit DNS 8.8.8.8 (transition)': error -2144206830"},
        {pw::testing::Call::filter_add, 3, "Failed to add DHCP permit port 67: error -2144206830"},
        {pw::testing::Call::filter_add, 16, "Failed to add IPv6 loopback permit (Accept): error -2144206830"},
        {pw::testing::Call::filter_add, 17, "Failed to add block filter 'Block All IPv4 Out': error -2144206830"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.text);
        pw::testing::fail_call(f.call, f.nth, pw::kTimeout);
        auto r = k.enable(std::nullopt, 0, std::nullopt, {}, {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), f.text);
        auto now = snap();
        EXPECT_EQ(sublayer_keys(now), sublayer_keys(before));
        EXPECT_EQ(filter_names(now, wfp::keys::kill_switch_first), filter_names(before, wfp::keys::kill_switch_first));
        EXPECT_TRUE(k.is_active());
        EXPECT_FALSE(k.key_toggle());
    }
    // The next attempt takes the same key as the failed ones.
    ASSERT_TRUE(k.enable(std::nullopt, 0, std::nullopt, {}, {}));
    EXPECT_EQ(sublayer_keys(snap()), std::vector<pw::Guid>{wfp::keys::kill_switch_second});
}

TEST_F(KillSwitchSet, AnAliasThatResolvesNotFailsBeforeAnySession) {
    KillSwitch k;
    int opens = 0;
    pw::testing::set_call_hook([&](pw::testing::Call c) { opens += c == pw::testing::Call::engine_open; });
    auto r = k.enable(std::nullopt, 0, std::string("corvane-none0"), {}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to resolve interface 'corvane-none0': error 87");
    EXPECT_EQ(opens, 0);
    EXPECT_FALSE(k.is_active());
}

TEST_F(KillSwitchSet, AppPermitAndItsFailureOnlyWarns) {
    KillSwitch k;
    ASSERT_TRUE(k.enable(ip("203.0.113.7"), 443, std::string("lo"), {}, {"/bin/sh", "/bin/true"}));
    auto names = filter_names(snap(), wfp::keys::kill_switch_first);
    ASSERT_EQ(names.size(), 24u) << "only the first program is permitted";
    EXPECT_EQ(names[18], "Corvane: Permit App sh");
    EXPECT_EQ(names[19], "Corvane: Permit App sh");
    EXPECT_EQ(decide(snap(), C4, "93.184.216.34", 443, 6), pw::Verdict::block);
    EXPECT_TRUE(logged("Kill switch: permitted split-tunnel engine sh"));

    pw::testing::fail_call(pw::testing::Call::app_id, 1, 2);
    ASSERT_TRUE(k.enable(ip("203.0.113.7"), 443, std::string("lo"), {}, {"/bin/sh"}));
    EXPECT_EQ(filter_names(snap(), wfp::keys::kill_switch_second).size(), 22u);
    EXPECT_TRUE(logged("Kill switch: split-tunnel app permit skipped: Failed to resolve app id for 'sh': error 2"));

    // A path without a last component is labelled "app".
    ASSERT_TRUE(k.enable(std::nullopt, 0, std::string("lo"), {}, {"/"}));
    auto last = filter_names(snap(), wfp::keys::kill_switch_first);
    EXPECT_NE(std::find(last.begin(), last.end(), "Corvane: Permit App app"), last.end());
}

}  // namespace
}  // namespace guards_test
