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

}  // namespace
}  // namespace wfp_test
