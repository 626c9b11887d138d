// The command frame: exact names, the argument texts, inline commands
// answered before the dispatcher returns, task commands afterwards.

#include "fakes/service/fake_service.hpp"
#include "support/app_fixture.hpp"

#include <set>

using namespace app_test;
using nlohmann::json;

namespace {

class Frame : public AppTest {};

TEST_F(Frame, TheTableHoldsTheThirtySixNamesOnce) {
    std::set<std::string_view> names;
    // The set drops repeats, so a name entered twice in a table of 36 would leave 35.
    for (const auto& entry : corvane_lib::command_table()) names.insert(entry.name);
    EXPECT_EQ(names.size(), 36u);
    for (auto name : {"update_tray", "get_autostart", "set_autostart"})
        EXPECT_EQ(corvane_lib::find_command(name)->mode, corvane_lib::Mode::inline_call) << name;
    EXPECT_EQ(corvane_lib::find_command("get_diagnostics")->mode, corvane_lib::Mode::task);
}

TEST_F(Frame, NamesMatchOnlyWhole) {
    // Covers a different case, a trailing blank or newline, the empty name and a name short of its
    // last letter, so neither trimming, case folding nor prefix matching can creep in.
    for (std::string name : {"Login", "login ", "", "get_auth_statu", "get_auth_status\n", "LOGIN"}) {
        bool called = false;
        Invocation invocation{name, json::object(), corvane_lib::Responder([&](Outcome) { called = true; })};
        // For an unknown name dispatch returns false and leaves the responder uncalled, so
        // answering is up to the caller.
        EXPECT_FALSE(dispatch_to().dispatch(std::move(invocation))) << '"' << name << '"';
        EXPECT_FALSE(called);
    }
    EXPECT_EQ(backend.requests().size(), 0u);
}

struct ArgumentCase {
    const char* command;
    std::string payload;  // JSON, or "bytes" for a raw byte payload
    std::string error;
};

// Each text has the same frame: the argument, the command, then the reason. The rows cover a
// missing key, a payload with no keys (an array or raw bytes), a wrong type, and a number beyond
// its range, such as 70000 for a u16 that ends at 65535. Keys match by exact case, so serverip
// does not stand in for serverIp. A struct may also come as an array, but only with its full four
// elements; one and five give different texts.
TEST_F(Frame, ArgumentFailuresCarryTheFrameTexts) {
    const ArgumentCase cases[] = {
        {"login", R"({"email":"a@b.example"})",
         "invalid args `password` for command `login`: command login missing required key password"},
        {"login", R"(["a@b.example","pw"])",
         "invalid args `email` for command `login`: command login missing required key email"},
        {"login", "bytes",
         "invalid args `email` for command `login`: command login expected a value for key email but the IPC call "
         "used a bytes payload"},
        {"login", R"({"email":null,"password":"x"})",
         "invalid args `email` for command `login`: invalid type: null, expected a string"},
        {"set_autostart", R"({"enabled":"yes"})",
         "invalid args `enabled` for command `set_autostart`: invalid type: string \"yes\", expected a boolean"},
        {"enable_kill_switch", R"({"serverIp":"","serverPort":70000,"tunnelInterface":"corvane0"})",
         "invalid args `serverPort` for command `enable_kill_switch`: invalid value: integer `70000`, expected u16"},
        {"enable_kill_switch", R"({"serverIp":"","serverPort":"443","tunnelInterface":"corvane0"})",
         "invalid args `serverPort` for command `enable_kill_switch`: invalid type: string \"443\", expected u16"},
        {"enable_kill_switch", R"({"serverip":"1.2.3.4","serverPort":0,"tunnelInterface":"corvane0"})",
         "invalid args `serverIp` for command `enable_kill_switch`: command enable_kill_switch missing required key "
         "serverIp"},
        {"ping_servers", "{}",
         "invalid args `ips` for command `ping_servers`: command ping_servers missing required key ips"},
        {"connect_vpn", R"({"request":["7"]})",
         "invalid args `request` for command `connect_vpn`: invalid length 1, expected struct ConnectRequest with 4 "
         "elements"},
        {"connect_vpn", R"({"request":["7","wireguard",null,null,1]})",
         "invalid args `request` for command `connect_vpn`: invalid length 5, expected fewer elements in array"},
        {"connect_vpn", R"({"request":{"server_id":"7"}})",
         "invalid args `request` for command `connect_vpn`: missing field `protocol`"},
        {"update_alert_email", R"({"enabled":1})",
         "invalid args `enabled` for command `update_alert_email`: invalid type: integer `1`, expected a boolean"},
    };
    for (const auto& c : cases) {
        // The word bytes is picked out before json::parse, which would throw on it because it is
        // not JSON.
        corvane_lib::Payload payload = c.payload == "bytes" ? corvane_lib::Payload(corvane_lib::Bytes{1, 2})
                                                            : corvane_lib::Payload(json::parse(c.payload));
        EXPECT_EQ(err(c.command, std::move(payload)), c.error) << c.command << " " << c.payload;
    }
    // A refused argument stops the command before its body, so the back end has seen no request
    // after all the cases.
    EXPECT_EQ(backend.requests().size(), 0u);
}

TEST_F(Frame, OptionalArgumentsMayBeAbsentOrNull) {
    // Decoding passes; the body is what answers then.
    fake_service::FakeService service;
    // The ports 0 and 65535 are the two ends of the accepted range. The last payload also carries
    // an unknown key, other, which is ignored rather than refused.
    for (std::string payload : {R"({"serverIp":"","serverPort":0,"tunnelInterface":"corvane0"})",
                                R"({"serverIp":"","serverPort":0,"tunnelInterface":"corvane0","bypassIps":null,
                                    "allowSplitTunnel":null})",
                                R"({"serverIp":"","serverPort":65535,"tunnelInterface":"x","bypassIps":["1.1.1.1"],
                                    "allowSplitTunnel":true,"other":5})"})
        EXPECT_EQ(ok("enable_kill_switch", json::parse(payload)), "null") << payload;
    // One request for each of the three payloads shows that every call got past decoding to the
    // service, and that none was sent twice.
    EXPECT_EQ(service.types(), (std::vector<std::string>(3, "EnableKillSwitch")));
}

TEST_F(Frame, CommandsWithoutArgumentsIgnoreThePayload) {
    // The byte payload is the telling one: login refuses it because it looks for a key, while a
    // command that takes no arguments never looks. The loop variable is a copy, so it can be moved
    // into the call.
    for (corvane_lib::Payload payload :
         {corvane_lib::Payload(json::object()), corvane_lib::Payload(json::parse(R"({"x":1})")),
          corvane_lib::Payload(json::array()), corvane_lib::Payload(corvane_lib::Bytes{7})})
        EXPECT_EQ(ok("get_auth_status", std::move(payload)), "false");
}

TEST_F(Frame, InlineCommandsAnswerBeforeTheDispatcherReturns) {
    bool dispatched = false;
    // start() reports through its last parameter whether the name was accepted. A refused argument
    // still counts as accepted, because the error arrives through the responder and not as the
    // return value.
    auto refused = start("update_tray", json::object(), &dispatched);
    EXPECT_TRUE(dispatched);
    // ready() is asked without waiting. Calling get() first would wait for the answer and hide one
    // that came late.
    ASSERT_TRUE(refused.ready());
    EXPECT_EQ(refused.get().error(),
              "invalid args `labels` for command `update_tray`: command update_tray missing required key labels");
    // The wrong type is caught while decoding, so this checks the inline path of set_autostart
    // without switching anything on.
    auto wrong = start("set_autostart", json::parse(R"({"enabled":"yes"})"));
    ASSERT_TRUE(wrong.ready());
    EXPECT_TRUE(wrong.get().error().starts_with("invalid args `enabled` for command `set_autostart`: invalid type: "));
}

// Sends an empty object to each command, so those with required arguments answer with an error and
// the others run their bodies. Either way exactly one answer must come.
TEST_F(Frame, EveryNameOfTheTableIsAnsweredOnce) {
    // Atomic because task commands may answer on another thread.
    std::atomic<int> answers = 0;
    for (const auto& entry : corvane_lib::command_table()) {
        if (entry.name == "google_login" || entry.name == "list_running_apps" || entry.name == "get_api_bypass_ips")
            continue;  // bodies that reach outside; their own tests
        // Shared between the responder and the Answer below, so the promise lives until both have
        // finished with it.
        auto promise = std::make_shared<std::promise<Outcome>>();
        Invocation invocation{std::string(entry.name), json::object(),
                              corvane_lib::Responder([promise, &answers](Outcome o) {
                                  // Counted before the promise is set, so the count already
                                  // includes this answer when get() returns. A second answer would
                                  // raise the count too, and set_value would then throw.
                                  ++answers;
                                  promise->set_value(std::move(o));
                              })};
        ASSERT_TRUE(dispatch_to().dispatch(std::move(invocation))) << entry.name;
        // Waits for each answer before the next command is sent, so the commands run one after
        // another.
        Answer(promise).get();
    }
    // The 36 names less the three skipped above.
    EXPECT_EQ(answers.load(), 33);
}

}  // namespace
