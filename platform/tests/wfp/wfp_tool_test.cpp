// The `wfp` host tool reads what another process committed.

#include "wfp_fixture.hpp"

#include "platform/ip_helper.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace wfp_test {
namespace {

const std::string kTool = std::string(CORVANE_BUILD_DIR) + "/bin/tools/wfp";

struct Output {
    int status = -1;
    std::string out;
};

Output run(const std::string& args) {
    Output o;
    FILE* p = ::popen((kTool + " " + args + " 2>/dev/null").c_str(), "r");
    if (!p) return o;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) o.out.append(buf, n);
    int st = ::pclose(p);
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return o;
}

using WfpTool = TempMachine;

TEST_F(WfpTool, DumpsLiveObjectsAndDecidesFlows) {
    auto e = pw::Engine::open({pw::kSessionFlagDynamic, 0});
    ASSERT_TRUE(e);
    pw::SubLayer s{pw::Guid::from_ascii("VDNZNPSKCorvane!"), "Corvane Kill Switch", "d", 0, 0xFFFF};
    ASSERT_EQ(e->sublayer_add(s), pw::kSuccess);
    pw::Filter permit;
    permit.name = "Corvane: Permit DNS";
    permit.layer = pw::layers::connect_v4;
    permit.sublayer = s.key;
    permit.weight = 14;
    permit.action = pw::Action::permit;
    permit.conditions = {{pw::fields::protocol, pw::MatchType::equal, pw::ConditionValue::u8(17)},
                         {pw::fields::remote_port, pw::MatchType::equal, pw::ConditionValue::u16(53)}};
    ASSERT_EQ(e->filter_add(permit), pw::kSuccess);
    pw::Filter block = permit;
    block.name = "Corvane: Block";
    block.weight.reset();
    block.conditions.clear();
    block.action = pw::Action::block;
    ASSERT_EQ(e->filter_add(block), pw::kSuccess);

    auto dump = run("dump");
    ASSERT_EQ(dump.status, 0);
    auto j = nlohmann::json::parse(dump.out);
    ASSERT_EQ(j["sublayers"].size(), 1u);
    EXPECT_EQ(j["sublayers"][0]["key_ascii"], "VDNZNPSKCorvane!");
    EXPECT_EQ(j["sublayers"][0]["dynamic"], true);
    EXPECT_EQ(j["sublayers"][0]["owner_pid"], ::getpid());
    ASSERT_EQ(j["filters"].size(), 2u);
    EXPECT_EQ(j["filters"][0]["layer"], "FWPM_LAYER_ALE_AUTH_CONNECT_V4");
    EXPECT_EQ(j["filters"][0]["weight"]["value"], 14);
    EXPECT_EQ(j["filters"][0]["conditions"][1]["field"], "FWPM_CONDITION_IP_REMOTE_PORT");
    EXPECT_EQ(j["filters"][1]["weight"]["type"], "FWP_EMPTY");
    EXPECT_EQ(j["filters"][1]["action"], "FWP_ACTION_BLOCK");

    EXPECT_EQ(run("decide --layer connect-v4 --remote 9.9.9.9 --port 53 --proto udp").out, "permit\n");
    EXPECT_EQ(run("decide --layer connect-v4 --remote 9.9.9.9 --port 53 --proto tcp").out, "block\n");
    EXPECT_EQ(run("decide --layer connect-v4 --remote 9.9.9.9").out, "block\n");
    EXPECT_EQ(run("decide --layer connect-v6 --remote 2001:db8::1").out, "permit\n");
    EXPECT_EQ(run("decide --layer connect-v4 --remote 2001:db8::1").status, 1);
    EXPECT_EQ(run("decide --remote 9.9.9.9").status, 2);

    // The interface and the program of a flow.
    pw::Filter by_interface = permit;
    by_interface.name = "Corvane: Permit Interface";
    by_interface.weight = 15;
    by_interface.conditions = {{pw::fields::local_interface, pw::MatchType::equal,
                                pw::ConditionValue::u64(*platform::ip_helper::convert_interface_alias_to_luid("lo"))}};
    ASSERT_EQ(e->filter_add(by_interface), pw::kSuccess);
    pw::Filter by_app = permit;
    by_app.name = "Corvane: Permit App";
    by_app.conditions = {{pw::fields::app_id, pw::MatchType::equal,
                          pw::ConditionValue::byte_blob(*pw::app_id_from_file_name("/bin/sh"))}};
    ASSERT_EQ(e->filter_add(by_app), pw::kSuccess);
    EXPECT_EQ(run("decide --layer connect-v4 --remote 9.9.9.9 --port 443 --proto tcp --interface lo").out, "permit\n");
    EXPECT_EQ(run("decide --layer connect-v4 --remote 9.9.9.9 --app /bin/sh").out, "permit\n");
    EXPECT_EQ(run("decide --layer connect-v4 --remote 9.9.9.9 --app /bin/true").out, "block\n");
    EXPECT_EQ(run("decide --layer connect-v4 --remote 9.9.9.9 --interface corvane-none0").status, 1);
    EXPECT_EQ(run("decide --layer connect-v4 --remote 9.9.9.9 --port 65536").status, 1);
    EXPECT_EQ(run("decide --layer connect-v4 --remote 9.9.9.9 --proto icmp").status, 2);

    EXPECT_EQ(e->close(), platform::wfp::kSuccess);
    EXPECT_EQ(run("decide --layer connect-v4 --remote 9.9.9.9").out, "permit\n");
    EXPECT_EQ(nlohmann::json::parse(run("dump").out)["filters"].size(), 0u);
}

// What the objects stand for in nftables, read from the model alone: this
// machine's own filters are not touched by a test outside a namespace.
TEST_F(WfpTool, RulesShowTheTablesTheObjectsStandFor) {
    auto dynamic = pw::Engine::open({pw::kSessionFlagDynamic, 0});
    auto plain = pw::Engine::open({0, 0});
    ASSERT_TRUE(dynamic && plain);
    const pw::Guid top = pw::Guid::from_ascii("TESTSUBLAYERTOP!"), low = pw::Guid::from_ascii("TESTSUBLAYERLOW!");
    ASSERT_EQ(dynamic->sublayer_add({top, "Top", "", 0, 0xFFFF}), pw::kSuccess);
    ASSERT_EQ(plain->sublayer_add({low, "Low \"quoted\"", "", 0, 0x100}), pw::kSuccess);
    auto add = [&](pw::Engine& e, const pw::Guid& sub, const char* name, const pw::Guid& layer, pw::Action action,
                   std::optional<uint8_t> weight, std::vector<pw::Condition> conds) {
        pw::Filter f;
        f.name = name;
        f.layer = layer;
        f.sublayer = sub;
        f.weight = weight;
        f.action = action;
        f.conditions = std::move(conds);
        ASSERT_EQ(e.filter_add(f), pw::kSuccess) << name;
    };
    const auto lo = *platform::ip_helper::convert_interface_alias_to_luid("lo");
    // Added out of weight order: the rules stand in the order they are judged.
    add(*dynamic, top, "Block All", pw::layers::connect_v4, pw::Action::block, std::nullopt, {});
    add(*dynamic, top, "Permit Net", pw::layers::connect_v4, pw::Action::permit, 14,
        {{pw::fields::remote_address, pw::MatchType::equal, pw::ConditionValue::addr_mask(0xC0000200, 0xFFFFFF00)}});
    add(*dynamic, top, "Permit Lo", pw::layers::accept_v4, pw::Action::permit, 15,
        {{pw::fields::local_interface, pw::MatchType::equal, pw::ConditionValue::u64(lo)}});
    add(*dynamic, top, "Permit App", pw::layers::connect_v4, pw::Action::permit, 14,
        {{pw::fields::app_id, pw::MatchType::equal,
          pw::ConditionValue::byte_blob(*pw::app_id_from_file_name("/bin/sh"))}});
    add(*plain, low, "Block DoT", pw::layers::connect_v4, pw::Action::block, 1,
        {{pw::fields::remote_port, pw::MatchType::equal, pw::ConditionValue::u16(853)}});
    add(*plain, low, "Permit DNS", pw::layers::connect_v4, pw::Action::permit, 1,
        {{pw::fields::protocol, pw::MatchType::equal, pw::ConditionValue::u8(17)},
         {pw::fields::remote_port, pw::MatchType::equal, pw::ConditionValue::u16(53)}});

    const auto rules = run("rules");
    ASSERT_EQ(rules.status, 0);
    const std::string& t = rules.out;
    auto at = [&](const std::string& text) { return t.find(text); };
    const auto dynamic_table = at("table inet corvane_d_"), plain_table = at("table inet corvane_p_");
    ASSERT_NE(dynamic_table, std::string::npos) << t;
    ASSERT_NE(plain_table, std::string::npos) << t;
    EXPECT_LT(dynamic_table, plain_table);
    EXPECT_NE(t.substr(dynamic_table, t.find('\n', dynamic_table) - dynamic_table).find("flags owner"),
              std::string::npos)
        << t;
    EXPECT_EQ(t.substr(plain_table, t.find('\n', plain_table) - plain_table).find("flags owner"), std::string::npos);

    // The weight orders the rules, the side picks the address and interface.
    const auto permit_net = at("ip daddr 192.0.2.0/24 counter accept");
    EXPECT_NE(permit_net, std::string::npos) << t;
    EXPECT_LT(permit_net, at("meta nfproto ipv4 counter drop comment")) << t;
    EXPECT_NE(at("ip saddr 192.0.2.0/24 counter accept"), std::string::npos) << t;
    EXPECT_NE(at("iifname \"lo\" counter accept"), std::string::npos) << t;
    EXPECT_NE(at("oifname \"lo\" counter accept"), std::string::npos) << t;
    // A permit by program has no nftables form here: it lets nothing through.
    EXPECT_EQ(at("Permit App"), std::string::npos) << t;
    EXPECT_NE(at("meta l4proto { tcp, udp } th dport 853 counter drop"), std::string::npos) << t;
    EXPECT_NE(at("meta l4proto 17 th dport 53 counter accept"), std::string::npos) << t;
    // Of equal weights, more conditions rank higher, as the engine ranks them.
    EXPECT_LT(at("th dport 53 "), at("th dport 853")) << t;
    // Sublayer weights become hook priorities: the heaviest is judged first.
    EXPECT_NE(at("type filter hook output priority 1;"), std::string::npos) << t;
    EXPECT_NE(at("type filter hook input priority 65280;"), std::string::npos) << t;
    EXPECT_NE(at("Low ?quoted?\""), std::string::npos) << t;

    EXPECT_EQ(dynamic->close(), pw::kSuccess);
    const auto after = run("rules").out;
    EXPECT_EQ(after.find("corvane_d_"), std::string::npos) << after;
    EXPECT_NE(after.find("corvane_p_"), std::string::npos) << after;
}

// A long run of host permits stands as one rule over a set of their
// addresses, named after the first; a short one keeps a rule each. The
// accept layer's run of the same addresses shares the set: one declaration.
TEST_F(WfpTool, ALongRunOfHostPermitsIsOneSetRule) {
    auto e = pw::Engine::open({pw::kSessionFlagDynamic, 0});
    ASSERT_TRUE(e);
    const pw::Guid sub = pw::Guid::from_ascii("TESTSUBLAYERSET!");
    ASSERT_EQ(e->sublayer_add({sub, "Set", "", 0, 0xFFFF}), pw::kSuccess);
    auto host = [&](const std::string& name, uint32_t addr, const pw::Guid& layer = pw::layers::connect_v4) {
        pw::Filter f;
        f.name = name;
        f.layer = layer;
        f.sublayer = sub;
        f.weight = 14;
        f.action = pw::Action::permit;
        f.conditions = {
            {pw::fields::remote_address, pw::MatchType::equal, pw::ConditionValue::addr_mask(addr, 0xFFFFFFFF)}};
        ASSERT_EQ(e->filter_add(f), pw::kSuccess) << name;
    };
    for (uint32_t i = 1; i <= 3; ++i) host("Few " + std::to_string(i), 0xC6336400 + i);  // 198.51.100.x
    pw::Filter net;
    net.name = "Net";
    net.layer = pw::layers::connect_v4;
    net.sublayer = sub;
    net.weight = 14;
    net.action = pw::Action::permit;
    net.conditions = {
        {pw::fields::remote_address, pw::MatchType::equal, pw::ConditionValue::addr_mask(0xC0000200, 0xFFFFFF00)}};
    ASSERT_EQ(e->filter_add(net), pw::kSuccess);
    for (uint32_t i = 1; i <= 40; ++i) host("Many " + std::to_string(i), 0xCB007100 + i);  // 203.0.113.x
    host("Many again", 0xCB007101);
    for (uint32_t i = 1; i <= 40; ++i) host("Accept " + std::to_string(i), 0xCB007100 + i, pw::layers::accept_v4);

    const auto t = run("rules").out;
    const auto declared = t.find("elements = { 203.0.113.1, 203.0.113.2, ");
    EXPECT_NE(declared, std::string::npos) << t;
    EXPECT_EQ(t.find("elements = {", declared + 1), std::string::npos) << t;
    EXPECT_NE(t.find("203.0.113.40 }"), std::string::npos) << t;
    EXPECT_NE(t.find("ip daddr @s0_set0 counter accept comment"), std::string::npos) << t;
    EXPECT_NE(t.find("ip saddr @s0_set0 counter accept comment"), std::string::npos) << t;
    EXPECT_NE(t.find(" Many 1 and 40 more\""), std::string::npos) << t;
    EXPECT_NE(t.find(" Accept 1 and 39 more\""), std::string::npos) << t;
    EXPECT_EQ(t.find("203.0.113.1/32"), std::string::npos) << t;
    EXPECT_NE(t.find("ip daddr 198.51.100.3/32 counter accept"), std::string::npos) << t;
    EXPECT_EQ(run("decide --layer connect-v4 --remote 203.0.113.40").out.substr(0, 6), "permit");
}

}  // namespace
}  // namespace wfp_test
