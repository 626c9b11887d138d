// The server record: its two readers (text with positions, parsed values
// without), its compact writing, and the catalogue answer's two forms.

#include "vpn/server.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using corvane_core::CoreError;
using corvane_core::vpn::decode_server_list;
using corvane_core::vpn::parse_servers_response;
using corvane_core::vpn::Server;

namespace {

Server only_country(std::string country) {
    Server s;
    s.country = std::move(country);
    return s;
}

std::string list_outcome(const std::expected<std::vector<Server>, std::string>& got) {
    if (!got) return got.error();
    std::string out = "ok:";
    for (const auto& s : *got) out += s.to_json();
    return out;
}

TEST(ServerRecord, WritesEveryKeyInDeclarationOrder) {
    Server full;
    full.id = "de-1";
    full.country = "Germany \"DE\"";
    full.city = "Frankfurt\\\n";
    full.ip = "203.0.113.7";
    full.ovpn = full.wg = full.xray = full.shadowsocks = full.is_new = full.xhttp = true;
    full.flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
    full.vps_id = -9223372036854775807 - 1;
    full.load = 0.1;
    EXPECT_EQ(full.to_json(),
              R"({"id":"de-1","country":"Germany \"DE\"","city":"Frankfurt\\\n","ip":"203.0.113.7","ovpn":true,)"
              R"("wg":true,"xray":true,"shadowsocks":true,"new":true,"flag":"🇩🇪","vps_id":-9223372036854775808,)"
              R"("xhttp":true,"load":0.1})");
    EXPECT_EQ(only_country("").to_json(),
              R"({"id":"","country":"","city":"","ip":null,"ovpn":false,"wg":false,"xray":false,)"
              R"("shadowsocks":false,"new":false,"flag":null,"vps_id":null,"xhttp":false,"load":null})");
    for (double load : {1.0, 0.0, 1.5e-300}) {
        Server s = only_country("x");
        s.load = load;
        auto back = decode_server_list("[" + s.to_json() + "]");
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(back->at(0), s) << s.to_json();
    }
    Server whole = only_country("x");
    whole.load = 1.0;
    EXPECT_NE(whole.to_json().find(R"("load":1.0})"), std::string::npos);
    whole.load = 0.0;
    EXPECT_NE(whole.to_json().find(R"("load":0.0})"), std::string::npos);
    for (double odd : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        Server s = only_country("x");
        s.load = odd;
        EXPECT_NE(s.to_json().find(R"("load":null})"), std::string::npos);
    }
    auto back = decode_server_list("[" + full.to_json() + "]");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->at(0), full);
}

TEST(ServerRecord, ListReadingTable) {
    const std::string empty_record = only_country("FR").to_json();
    const struct {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"only country", R"([{"country":"FR"}])", "ok:" + empty_record},
        {"empty list", " [ ] ", "ok:"},
        {"other keys of any kind skipped", R"([{"x":{"a":[1,{"b":null}]},"country":"FR","y":[true],"z":-1.5e3}])",
         "ok:" + empty_record},
        {"ip null is absent", R"([{"country":"FR","ip":null,"flag":null,"vps_id":null,"load":null}])",
         "ok:" + empty_record},
        {"load as an integer", R"([{"country":"FR","load":1,"vps_id":-3}])",
         "ok:" + std::string(R"({"id":"","country":"FR","city":"","ip":null,"ovpn":false,"wg":false,"xray":false,)"
                             R"("shadowsocks":false,"new":false,"flag":null,"vps_id":-3,"xhttp":false,"load":1.0})")},
        {"positional entry", R"([["a","FR","Paris","198.51.100.1",true]])",
         "ok:" + std::string(R"({"id":"a","country":"FR","city":"Paris","ip":"198.51.100.1","ovpn":true,"wg":false,)"
                             R"("xray":false,"shadowsocks":false,"new":false,"flag":null,"vps_id":null,"xhttp":false,)"
                             R"("load":null})")},
        {"no country", R"([{"id":"a"}])", "missing field `country` at line 1 column 11"},
        {"country twice", R"([{"country":"FR","country":"DE"}])", "duplicate field `country` at line 1 column 26"},
        {"wg null", R"([{"country":"FR","wg":null}])", "invalid type: null, expected a boolean at line 1 column 26"},
        {"id null", R"([{"id":null,"country":"FR"}])", "invalid type: null, expected a string at line 1 column 11"},
        {"vps_id with a fraction", R"([{"country":"FR","vps_id":12.0}])",
         "invalid type: floating point `12.0`, expected i64 at line 1 column 30"},
        {"vps_id 2^63", R"([{"country":"FR","vps_id":9223372036854775808}])",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 45"},
        {"entry a string", R"(["FR"])", "invalid type: string \"FR\", expected struct Server at line 1 column 5"},
        {"positional entry too short", R"([["a"]])",
         "invalid length 1, expected struct Server with 13 elements at line 1 column 6"},
        {"not a list", R"({"servers":[]})", "invalid type: map, expected a sequence at line 1 column 1"},
        {"one bad entry fails the list", "[{\"country\":\"FR\"},\n{\"country\":1}]",
         "invalid type: integer `1`, expected a string at line 2 column 12"},
        {"text after the list", "[] x", "trailing characters at line 1 column 4"},
        {"cut short", R"([{"country":"FR")", "EOF while parsing an object at line 1 column 16"},
    };
    for (const auto& c : cases) EXPECT_EQ(list_outcome(decode_server_list(c.text)), c.expected) << c.name;
}

TEST(ServerRecord, CatalogueAnswerInEitherForm) {
    const std::string empty_record = only_country("FR").to_json();
    auto outcome = [](std::string_view body) -> std::string {
        auto got = parse_servers_response(body);
        if (!got) return got.error().fmt();
        std::string out = "ok:";
        for (const auto& s : *got) out += s.to_json();
        return out;
    };
    const std::string map_found =
        "Network error: Failed to parse servers: invalid type: map, expected a sequence at line 1 column 1";
    const struct {
        const char* body;
        std::string expected;
    } cases[] = {
        {R"({"servers":[{"country":"FR"}],"other":{"x":1}})", "ok:" + empty_record},
        {R"([{"country":"FR"}])", "ok:" + empty_record},
        {"[]", "ok:"},
        {R"({"servers":[]})", "ok:"},
        {R"({"servers":null})", map_found},
        {"{}", map_found},
        {R"({"servers":[],"servers":[]})", map_found},
        {R"({"servers":[{"city":"Paris"}]})", map_found},
        {"<html>", "Network error: Failed to parse servers: expected value at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.body), c.expected) << c.body;
    auto failed = parse_servers_response("{}");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<CoreError::Network>());
}

TEST(ServerRecord, ParsedValueReadingHasNoPosition) {
    auto got = Server::deserialize(nlohmann::json::parse(R"({"country":"FR","id":"a","x":[1]})"));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->id, "a");
    EXPECT_EQ(Server::deserialize(nlohmann::json::parse(R"({"id":"a"})")).error(), "missing field `country`");
    EXPECT_EQ(Server::deserialize(nlohmann::json::parse(R"({"country":"FR","wg":null})")).error(),
              "invalid type: null, expected a boolean");
    EXPECT_EQ(Server::deserialize(nlohmann::json(5)).error(), "invalid type: integer `5`, expected struct Server");
}

}  // namespace
