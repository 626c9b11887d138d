// The three single server requests and the configuration reading.

#include "manager_fixture.hpp"

namespace manager_test {
namespace {

using corvane_core::vpn::decode_vpn_config;
using corvane_core::vpn::VpnConfigResponse;
using corvane_core::vpn::VpnManager;

// Calls the request functions directly with a client, a base address and a token. No manager,
// token store or refresh takes part, so each result is the plain reading of one reply.
class ServerRequests : public ManagerTest {
protected:
    std::string base() const { return "https://" + H0; }

    // Setting the reply again for the same path replaces the earlier one, which lets the table
    // below reuse "s1". A success is flattened to "ok" and five words in the order WireGuard,
    // OpenVPN, VLESS, Shadowsocks and newness, with "-" for an absent field.
    std::string config_outcome(const Reply& reply, std::string id = "s1") {
        backend.on(H0, "GET", config_path(id, "wg"), reply);
        auto r = rt.run(VpnManager::request_config(api.client(), base(), id, "wg", "acc-1"));
        if (!r) return r.error().fmt();
        std::string out = "ok";
        for (const auto* f : {&r->conf_file, &r->ovpn_file, &r->vless_url, &r->ss_url}) out += " " + f->value_or("-");
        // Newness has three states: absent, true and false. The outer test asks whether it was
        // sent, the inner one for its value.
        out += r->is_new ? (*r->is_new ? " new" : " old") : " -";
        return out;
    }
};

// A configuration may come as an object or as an array of exactly five values in field order; four
// or six are refused, as is a repeated key. Unknown keys are ignored and null reads as absent. The
// failures fall into kinds: 401 is an Authentication error, 410 is ServerGone with or without an
// id, and other refusals are VPN errors. The HTML 502 is a Network error instead, as it says
// something about the domain and not about the configuration.
TEST_F(ServerRequests, ConfigurationByStatusAndBody) {
    const struct {
        Reply reply;
        std::string expect;
    } cases[] = {
        {{200, kJson, R"({"conf_file":"[Interface]","vless_url":null,"other":12})"}, "ok [Interface] - - - -"},
        {{200, kJson, R"(["w","o","v","s",true])"}, "ok w o v s new"},
        {{200, kJson, R"(["w","o","v","s"])"},
         "Network error: Failed to parse VPN config: error decoding response body"},
        {{200, kJson, R"(["w","o","v","s",null,null])"},
         "Network error: Failed to parse VPN config: error decoding response body"},
        {{200, kJson, R"({"ss_url":"ss://a","ss_url":"ss://b"})"},
         "Network error: Failed to parse VPN config: error decoding response body"},
        {{200, kJson, R"({"conf_file":5})"}, "Network error: Failed to parse VPN config: error decoding response body"},
        {{200, kJson, R"("text")"}, "Network error: Failed to parse VPN config: error decoding response body"},
        {{401, kJson, "{}"}, "Authentication error: Token expired"},
        {{403, kJson, "{}"}, "VPN error: Failed to fetch VPN config (status: 403)"},
        {{404, "text/plain", "no"}, "VPN error: Failed to fetch VPN config (status: 404 Not Found)"},
        {{410, kJson, R"({"replaced_by":"42"})"},
         "SERVER_GONE:42: This server is no longer available. Please choose another location."},
        {{410, kJson, R"({"replaced_by":42})"},
         "SERVER_GONE:42: This server is no longer available. Please choose another location."},
        {{410, kJson, ""}, "SERVER_GONE:: This server is no longer available. Please choose another location."},
        // Nested far deeper than any reader allows: unreadable, so no replacement.
        {{410, kJson, R"({"replaced_by":"42","pad":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}"},
         "SERVER_GONE:: This server is no longer available. Please choose another location."},
        {{500, kJson, "{}"}, "VPN error: Failed to fetch VPN config (status: 500 Internal Server Error)"},
        {{599, kJson, "{}"}, "VPN error: Failed to fetch VPN config (status: 599 <unknown status code>)"},
        {{502, "text/html", "<html/>"}, "Network error: domain unusable: HTTP 502"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expect);
        EXPECT_EQ(config_outcome(c.reply), c.expect);
    }
    // The first recorded request stands for the rest, as the loop changes only the reply.
    const auto sent = backend.requests().front();
    EXPECT_EQ(sent.header("authorization"), "Bearer acc-1");
}

// Letters, digits and - . _ ~ stay, and each other byte is percent-encoded: "a b?c#d%" becomes
// a%20b%3Fc%23d%25, and the two bytes of é become %C3%A9. With its slashes encoded,
// "../../v2/user/x" cannot climb out to another endpoint, and a ? or # cannot end the path early.
TEST_F(ServerRequests, TheServerIdIsOnePathSegment) {
    const struct {
        std::string id;
        std::string path;
    } cases[] = {
        {"de-fra_1.a~", "/v2/certificates/mobile/de-fra_1.a~/wg"},
        {"../../v2/user/x", "/v2/certificates/mobile/..%2F..%2Fv2%2Fuser%2Fx/wg"},
        {"a b?c#d%", "/v2/certificates/mobile/a%20b%3Fc%23d%25/wg"},
        {"\xc3\xa9", "/v2/certificates/mobile/%C3%A9/wg"},
    };
    for (const auto& c : cases) {
        // Without this, at(0) below would keep returning the request of the first case.
        backend.clear_requests();
        backend.on(H0, "GET", c.path, {200, kJson, R"({"conf_file":"ok"})"});
        auto r = rt.run(VpnManager::request_config(api.client(), base(), c.id, "wg", "acc-1"));
        ASSERT_TRUE(r) << c.id << ": " << r.error().fmt();
        // Compares the target as it was sent, since a decoded path would hide whether the encoding
        // took place.
        EXPECT_EQ(backend.requests().at(0).target, c.path);
    }
}

// The catalogue is read by its body more than by its status: a 500 with a valid list succeeds with
// 0 servers. A 401 is special only while the last argument is true.
TEST_F(ServerRequests, CatalogueAndReplacements) {
    backend.on(H0, "GET", kServers, {500, kJson, R"({"servers":[]})"});
    EXPECT_EQ(rt.run(VpnManager::fetch_servers(api.client(), base(), "acc-1", true)).value().size(), 0u);
    backend.on(H0, "GET", kServers, {401, kJson, R"({"error":"expired"})"});
    EXPECT_EQ(outcome(rt.run(VpnManager::fetch_servers(api.client(), base(), "acc-1", true))),
              "Authentication error: Token expired");
    // The back end still answers 401. With false, the reply is no longer taken as an expired token
    // but read as a list, and its body has no servers, so the result is a parse failure.
    const auto after_refresh = outcome(rt.run(VpnManager::fetch_servers(api.client(), base(), "acc-2", false)));
    EXPECT_TRUE(after_refresh.starts_with("Network error: Failed to parse servers: ")) << after_refresh;
    backend.on(H0, "GET", kServers, {502, "text/html", "<html/>"});
    EXPECT_EQ(outcome(rt.run(VpnManager::fetch_servers(api.client(), base(), "acc-1", true))),
              "Network error: domain unusable: HTTP 502");

    const std::string replacements = "/v2/certificates/server-replacements";
    backend.on(H0, "GET", replacements, {200, kJson, R"({"old":"new"})"});
    EXPECT_EQ(rt.run(VpnManager::fetch_server_replacements(api.client(), base())).value(),
              nlohmann::json::parse(R"({"old":"new"})"));
    // 204 passes the status check and fails afterwards because the empty body is not JSON. The 404
    // below is the reverse: its {} would parse, but the status is refused first.
    backend.on(H0, "GET", replacements, {204, kJson, ""});
    EXPECT_EQ(outcome(rt.run(VpnManager::fetch_server_replacements(api.client(), base()))),
              "Network error: error decoding response body");
    backend.on(H0, "GET", replacements, {404, kJson, "{}"});
    EXPECT_EQ(outcome(rt.run(VpnManager::fetch_server_replacements(api.client(), base()))),
              "Network error: The server answered HTTP 404");
    // The catalogue requests in the same record do carry a token, so only those for the
    // replacements are checked.
    for (const auto& r : backend.requests())
        if (r.path() == replacements) {
            EXPECT_FALSE(r.header("authorization"));
        }
}

}  // namespace
}  // namespace manager_test
