// The strict reading and the rule sets of the two engine documents.

#include "engines/config_check.hpp"
#include "engines/singbox_config.hpp"
#include "engines/xray_config_validate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/service_names.hpp"

namespace {

// One row of a table: a document and the exact message its check must give. The messages are
// compared as whole strings, so a changed word, index or column in a validator's message breaks
// the rows that expect it.
struct Case {
    std::string document;
    std::string error;  // empty: passes
};

// Turns the validator's result into one string, so that passing and failing rows share a single
// comparison. Success becomes the empty string, which matches the convention of Case::error, and a
// refusal becomes its message.
[[nodiscard]] std::string xray_outcome(const std::string& document) {
    auto checked = engines::xray_config::validate(document);
    return checked ? std::string() : checked.error();
}
// The same folding for the sing-box validator, which has its own rules and names sing-box in its
// messages.
[[nodiscard]] std::string singbox_outcome(const std::string& document) {
    auto checked = engines::singbox_config::validate(document);
    return checked ? std::string() : checked.error();
}

// Builds a document that is depth levels deep, counting the outer object as the first level. The
// remaining depth - 1 levels are arrays under "dns", so depth must be at least 1: a smaller value
// would turn into a huge size in the cast. A depth of 3 gives {"dns":[[]]}.
[[nodiscard]] std::string nested_arrays(int depth) {
    return R"({"dns":)" + std::string(static_cast<std::size_t>(depth - 1), '[') +
           std::string(static_cast<std::size_t>(depth - 1), ']') + "}";
}

// Covers the reading step, which comes before any rule about content. Keys that differ only in
// case count as duplicates, but only within one object: "x" under both routing and dns passes.
// Non-ASCII letters are refused in keys, whether escaped or raw, and accepted in values. White
// space may follow the document, anything else may not, and a byte order mark in front is refused.
// A document that is valid JSON but not an object, such as [] or "text", gets a different message
// without a position.
TEST(ConfigCheck, TheStrictReadingRefusesWhatTheEnginesWouldReadDifferently) {
    // Positions count bytes from 1 and point at the last byte read. A refused key is reported at
    // its closing quote: in the first row the second line break is followed by two spaces and
    // "log", which ends at column 7. The escaped é takes six bytes and the raw one two, hence
    // columns 19 and 15 for the same key. With depth 128, seven bytes of {"dns": and 127 opening
    // brackets give column 134, while depth 127 still passes. Empty input is the exception, at
    // column 0.
    const std::vector<Case> cases = {
        {"{\n  \"Log\": {},\n  \"log\": {}\n}",
         "Invalid xray JSON: key 'log' appears more than once (keys are case-insensitive) at line 3 column 7"},
        {R"({"outbounds":[{"protocol":"freedom","a":1,"A":2}]})",
         "Invalid xray JSON: key 'A' appears more than once (keys are case-insensitive) at line 1 column 45"},
        {R"({"routing":{"x":1},"dns":{"x":1}})", ""},
        {R"({"dns":{"caf\u00e9":1}})",
         "Invalid xray JSON: non-ASCII key 'caf\\u{e9}' is not allowed at line 1 column 19"},
        {"{\"dns\":{\"caf\xC3\xA9\":1}}",
         "Invalid xray JSON: non-ASCII key 'caf\\u{e9}' is not allowed at line 1 column 15"},
        {R"({"dns":{"x":"caf\u00e9"}})", ""},
        {"{} x", "Invalid xray JSON: trailing characters at line 1 column 4"},
        {"{} \r\n\t ", ""},
        {"", "Invalid xray JSON: EOF while parsing a value at line 1 column 0"},
        {"\xEF\xBB\xBF{}", "Invalid xray JSON: expected value at line 1 column 1"},
        {"[]", "xray config must be a JSON object"},
        {R"("text")", "xray config must be a JSON object"},
        {nested_arrays(127), ""},
        {nested_arrays(128), "Invalid xray JSON: recursion limit exceeded at line 1 column 134"},
        {R"({"dns":{"n":1e400}})", "Invalid xray JSON: number out of range at line 1 column 17"},
        {R"({"dns":{"n":-12,"m":1.5,"k":18446744073709551615}})", ""},
    };
    for (const auto& c : cases) {
        // Names the failing row in the test output. The text is cut at 80 characters because the
        // nested arrays would otherwise fill the log. An empty document is fine here, since substr
        // may start at the end of a string.
        SCOPED_TRACE(c.document.substr(0, 80));
        // EXPECT rather than ASSERT, so one wrong row does not hide the results of the rows after
        // it.
        EXPECT_EQ(xray_outcome(c.document), c.error);
    }
}

// Keys and protocol names are compared in lower case and reported that way, so "Tor" is named as
// 'tor'. The log targets are compared exactly: "none" and "" pass, "None" does not. A null in
// place of the inbounds or outbounds array passes, but a null log.access is refused. When a
// document breaks several rules, the table also fixes which one is named: 'api' before
// 'transport', and log.access before log.error even when error is written first. A change in the
// order of the checks therefore shows up here.
TEST(ConfigCheck, TheXrayRuleSet) {
    const std::vector<Case> cases = {
        {R"({"INBOUNDS":[{"protocol":"SOCKS","listen":"127.0.0.1"}],"Outbounds":[{"protocol":"Freedom"}]})", ""},
        {R"({"inbounds":null,"outbounds":null})", ""},
        {R"({"transport":{},"api":{}})", "xray config: 'api' is not allowed"},
        {R"({"log":{"loglevel":"warning","access":"none","error":""}})", ""},
        {R"({"log":{"access":"None"}})", "xray config: log.access to a file is not allowed"},
        {R"({"log":{"access":null}})", "xray config: log.access to a file is not allowed"},
        {R"({"log":{"error":"C:\\x.log","access":"/tmp/a.log"}})", "xray config: log.access to a file is not allowed"},
        {R"({"log":{"error":"/tmp/e.log"}})", "xray config: log.error to a file is not allowed"},
        {R"({"log":{"file":"x"}})", "xray log: 'file' is not allowed"},
        {R"({"log":[]})", "xray log must be a JSON object"},
        {R"({"inbounds":{}})", "xray 'inbounds' must be an array"},
        {R"({"inbounds":[{"protocol":"dokodemo-door","listen":"127.0.0.1"}]})",
         "xray inbound 0: protocol 'dokodemo-door' is not allowed"},
        {R"({"inbounds":[{"listen":"127.0.0.1"}]})", "xray inbound 0: protocol '' is not allowed"},
        {R"({"inbounds":[{"protocol":"socks"}]})", "xray inbound 0 must listen on loopback"},
        {R"({"inbounds":[{"protocol":"socks","listen":"::1"},{"protocol":"http","listen":"0.0.0.0"}]})",
         "xray inbound 1 must listen on loopback"},
        {R"({"outbounds":{}})", "xray 'outbounds' must be an array"},
        {R"({"outbounds":[{"protocol":7}]})", "xray outbound 0: protocol '' is not allowed"},
        {R"({"outbounds":[{"protocol":"freedom"},{"protocol":"SOC\u212AS"}]})", ""},
        {R"({"outbounds":[{"protocol":"Tor"}]})", "xray outbound 0: protocol 'tor' is not allowed"},
        // Full lower-casing: a capital I with a dot keeps its dot.
        {R"({"outbounds":[{"protocol":"w\u0130reguard"}]})",
         "xray outbound 0: protocol 'wi\u0307reguard' is not allowed"},
        {R"({"outbounds":[{"protocol":"vless","streamSettings":{"tlsSettings":{"certificates":[{},{"KeyFile":"k"}]}}}]})",
         "xray config: 'xray.outbounds[0].streamsettings.tlssettings.certificates[1].keyfile' is not allowed"},
        // Several denied keys: the first of the walk over sorted keys.
        {R"({"routing":{"masterKeyLog":"a"},"dns":{"b":{"certificateFile":"c"}}})",
         "xray config: 'xray.dns.b.certificatefile' is not allowed"},
        // External rule files come from the asset folder, by bare name only.
        {R"({"routing":{"rules":[{"domain":["geosite:cn","ext:custom.dat:ads","ext-domain:my.dat:x"],"ip":["ext:geoip.dat:cn"]}]},"dns":{"servers":[{"address":"1.1.1.1","domains":["ext:site.dat:x"]}]}})",
         ""},
        {R"({"routing":{"rules":[{"domain":["domain:a.example","ext:../../etc/shadow:x"]}]}})",
         "xray config: 'xray.routing.rules[0].domain[1]' names a file outside the asset folder"},
        {R"({"routing":{"rules":[{"ip":["EXT-IP:/etc/passwd:x"]}]}})",
         "xray config: 'xray.routing.rules[0].ip[0]' names a file outside the asset folder"},
        {R"({"dns":{"servers":[{"expectIPs":["ext:sub\\x.dat:cn"]}]}})",
         "xray config: 'xray.dns.servers[0].expectips[0]' names a file outside the asset folder"},
        {R"({"dns":{"hosts":{"ext:sub/h.dat:x":"192.0.2.1"}}})",
         "xray config: 'xray.dns.hosts.ext:sub/h.dat:x' names a file outside the asset folder"},
        // The domain-socket transport reaches a socket file of any local service.
        {R"({"outbounds":[{"protocol":"vless","streamSettings":{"network":"DomainSocket"}}]})",
         "xray outbound 0: network 'domainsocket' is not allowed"},
        {R"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1","streamSettings":{"network":"ds"}}]})",
         "xray inbound 0: network 'ds' is not allowed"},
        {R"({"outbounds":[{"protocol":"vless","streamSettings":{"network":"ws","dsSettings":{"path":"/run/x.sock"}}}]})",
         "xray config: 'xray.outbounds[0].streamsettings.dssettings' is not allowed"},
        // An inbound listens on one port, given as a number.
        {R"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1","port":10808},{"protocol":"http","listen":"::1","port":0}]})",
         ""},
        {R"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1","port":"1000-2000"}]})",
         "xray inbound 0: port '1000-2000' is not allowed"},
        {R"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1","port":"env:PORT"}]})",
         "xray inbound 0: port 'env:PORT' is not allowed"},
        {R"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1","port":"1080"}]})",
         "xray inbound 0: port '1080' is not allowed"},
        {R"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1","port":1080.5}]})",
         "xray inbound 0: port '1080.5' is not allowed"},
        {R"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1","port":65536}]})",
         "xray inbound 0: port '65536' is not allowed"},
        {R"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1","port":-1}]})",
         "xray inbound 0: port '-1' is not allowed"},
        // Below 1024 only root may bind: the core would do it for the user.
        {R"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1","port":1024},{"protocol":"http","listen":"::1","port":65535}]})",
         ""},
        {R"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1","port":25}]})",
         "xray inbound 0: port '25' is not allowed"},
        {R"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1","port":1080},{"protocol":"http","listen":"::1","port":1023}]})",
         "xray inbound 1: port '1023' is not allowed"},
        {R"({"inbounds":[{"protocol":"http","listen":"127.0.0.1","port":1}]})",
         "xray inbound 0: port '1' is not allowed"},
        {R"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1","port":"1000-2000,53"}]})",
         "xray inbound 0: port '1000-2000,53' is not allowed"},
        {R"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1","port":"53"}]})",
         "xray inbound 0: port '53' is not allowed"},
        {R"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1","port":53.0}]})",
         "xray inbound 0: port '53.0' is not allowed"},
        // Socket marks and transparent sockets steer the machine's traffic, wherever a sockopt stands.
        {R"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1","streamSettings":{"sockopt":{"tcpFastOpen":true}}}],"outbounds":[{"protocol":"freedom","streamSettings":{"sockopt":{"domainStrategy":"UseIP","tcpKeepAliveInterval":30}}}]})",
         ""},
        {R"({"outbounds":[{"protocol":"freedom","streamSettings":{"sockopt":{"mark":4660}}}]})",
         "xray config: 'xray.outbounds[0].streamsettings.sockopt.mark' is not allowed"},
        {R"({"outbounds":[{"protocol":"vless"},{"protocol":"freedom","StreamSettings":{"SockOpt":{"Mark":0}}}]})",
         "xray config: 'xray.outbounds[1].streamsettings.sockopt.mark' is not allowed"},
        {R"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1","streamSettings":{"sockopt":{"tproxy":"tproxy"}}}]})",
         "xray config: 'xray.inbounds[0].streamsettings.sockopt.tproxy' is not allowed"},
        {R"({"outbounds":[{"protocol":"freedom","streamSettings":{"sockopt":{"customSockopt":[{"level":"1","opt":"36","value":"4660"}]}}}]})",
         "xray config: 'xray.outbounds[0].streamsettings.sockopt.customsockopt' is not allowed"},
    };
    for (const auto& c : cases) {
        // The whole document is shown here, since these rows are short and the text is what tells
        // them apart.
        SCOPED_TRACE(c.document);
        // An empty expected error means the document must pass all the checks, so a new rule that
        // is too strict fails on those rows.
        EXPECT_EQ(xray_outcome(c.document), c.error);
    }
}

// The sing-box rules differ from the Xray ones in what they echo and compare. A refused outbound
// type is quoted as written, 'Tor', but an inbound type in lower case, 'tor'. Outbound "Direct"
// passes, yet a rule set's type must be exactly "inline". Each inbound goes through its key
// allow-list, then its type, its listen address and its listen_port, and the first failure is the
// one reported. A missing type counts as '' and is refused.
TEST(ConfigCheck, TheSingBoxRuleSet) {
    // An inbound the rules accept, spliced into the one row that combines inbounds, outbounds and
    // a route. It has no listen address, which a tun inbound may leave out, while "mixed" and
    // "socks" must name a loopback one.
    const std::string tun = R"({"type":"tun","tag":"tun-in","interface_name":"corvane-tun","auto_route":true})";
    const std::vector<Case> cases = {
        {R"({"inbounds":[)" + tun +
             R"(],"outbounds":[{"type":"Direct"},{"type":"socks"}],"route":{"rule_set":[{"type":"inline","rules":[]}]}})",
         ""},
        {R"({"log":{"level":"info","output":"x.log"}})", "sing-box log: 'output' is not allowed"},
        {R"({"experimental":{}})", "sing-box config: 'experimental' is not allowed"},
        {R"({"outbounds":{}})", "sing-box 'outbounds' must be an array"},
        {R"({"outbounds":[{"type":"direct"},{"type":"Tor"}]})",
         "sing-box config contains forbidden outbound type 'Tor' at index 1"},
        {R"({"outbounds":[{}]})", "sing-box config contains forbidden outbound type '' at index 0"},
        {R"({"inbounds":[{"type":"Tor"}]})", "sing-box config contains forbidden inbound type 'tor' at index 0"},
        // Full lower-casing, whatever the script.
        {R"({"inbounds":[{"type":"M\u0130XED","listen":"127.0.0.1"}]})",
         "sing-box config contains forbidden inbound type 'mi\u0307xed' at index 0"},
        {R"({"inbounds":[{"type":"STRA\u1E9EE"}]})",
         "sing-box config contains forbidden inbound type 'stra\u00DFe' at index 0"},
        {R"({"inbounds":[{"type":"\u1C90"}]})", "sing-box config contains forbidden inbound type '\u10D0' at index 0"},
        {R"({"inbounds":[{"type":"\u0531"}]})", "sing-box config contains forbidden inbound type '\u0561' at index 0"},
        {R"({"inbounds":[{"type":"mixed","listen":"0.0.0.0"}]})", "sing-box inbound 0 must listen on loopback"},
        {R"({"inbounds":[{"type":"mixed","listen":"127.0.0.1"},{"type":"SOCKS"}]})",
         "sing-box inbound 1 must listen on loopback"},
        // Below 1024 only root may bind: the engine would do it for the user.
        {R"({"inbounds":[{"type":"mixed","listen":"127.0.0.1","listen_port":1024},{"type":"socks","listen":"::1","listen_port":65535},{"type":"http","listen":"::1","listen_port":0}]})",
         ""},
        {R"({"inbounds":[{"type":"mixed","listen":"127.0.0.1","listen_port":53}]})",
         "sing-box inbound 0: listen_port '53' is not allowed"},
        {R"({"inbounds":[{"type":"socks","listen":"::1","listen_port":1080},{"type":"http","listen":"127.0.0.1","listen_port":1023}]})",
         "sing-box inbound 1: listen_port '1023' is not allowed"},
        {R"({"inbounds":[{"type":"tun","interface_name":"corvane-tun","listen_port":1}]})",
         "sing-box inbound 0: listen_port '1' is not allowed"},
        {R"({"inbounds":[{"type":"mixed","listen":"127.0.0.1","listen_port":"1080"}]})",
         "sing-box inbound 0: listen_port '1080' is not allowed"},
        {R"({"inbounds":[{"type":"mixed","listen":"127.0.0.1","listen_port":1080.0}]})",
         "sing-box inbound 0: listen_port '1080.0' is not allowed"},
        {R"({"inbounds":[{"type":"mixed","listen":"127.0.0.1","listen_port":65536}]})",
         "sing-box inbound 0: listen_port '65536' is not allowed"},
        {R"({"inbounds":[{"type":"mixed","listen":"127.0.0.1","listen_port":null}]})",
         "sing-box inbound 0: listen_port 'null' is not allowed"},
        // The type and the listen address are named before the port.
        {R"({"inbounds":[{"type":"mixed","listen":"0.0.0.0","listen_port":53}]})",
         "sing-box inbound 0 must listen on loopback"},
        // The inbound's own allow-list comes before its type; the smallest key is named.
        {R"({"inbounds":[{"zeta":1,"type":"Tor","users":[]}]})", "sing-box inbound 0: 'users' is not allowed"},
        {R"({"inbounds":[7]})", "sing-box inbound 0 must be a JSON object"},
        {R"({"route":[]})", "sing-box route must be a JSON object"},
        {R"({"route":{"geosite":{},"geoip":{}}})", "sing-box route: 'geoip' is not allowed"},
        // Database rule keys inside the rules, logical ones and DNS ones too.
        {R"({"route":{"rules":[{"geoip":["cn"]}]}})",
         "sing-box config: 'sing-box.route.rules[0].geoip' is not allowed"},
        {R"({"route":{"rules":[{"ip_is_private":true},{"type":"logical","mode":"and","rules":[{"GeoSite":["x"]}]}]}})",
         "sing-box config: 'sing-box.route.rules[1].rules[0].geosite' is not allowed"},
        {R"({"route":{"rules":[{"source_geoip":["private"]}]}})",
         "sing-box config: 'sing-box.route.rules[0].source_geoip' is not allowed"},
        {R"({"dns":{"rules":[{"geosite":["cn"],"server":"dns-remote"}]}})",
         "sing-box config: 'sing-box.dns.rules[0].geosite' is not allowed"},
        {R"({"route":{"rule_set":{}}})", "sing-box route 'rule_set' must be an array"},
        {R"({"route":{"rule_set":[{"type":"inline"},{"type":"Inline"}]}})",
         "sing-box rule_set 1 must be inline (got type 'Inline')"},
        {R"({"route":{"rule_set":[{"type":"remote","url":"x"}]}})",
         "sing-box rule_set 0 must be inline (got type 'remote')"},
        {R"({"route":{"rule_set":[{}]}})", "sing-box rule_set 0 must be inline (got type '')"},
        {R"({"outbounds":[{"type":"vless","tls":{"Certificate_Path":"/x"}}]})",
         "sing-box config: 'sing-box.outbounds[0].tls.certificate_path' is not allowed"},
        {R"({"dns":{"servers":[{"data_directory":"x"}]}})",
         "sing-box config: 'sing-box.dns.servers[0].data_directory' is not allowed"},
        {R"({"dns":{"servers":[{"type":"hosts","tag":"h","Path":["/etc/shadow"]}]}})",
         "sing-box config: 'sing-box.dns.servers[0].path' is not allowed"},
        // Socket marks steer the machine's traffic: on a dial, in a rule, as the route's default.
        {R"({"outbounds":[{"type":"direct"},{"type":"socks","Routing_Mark":4660}]})",
         "sing-box config: 'sing-box.outbounds[1].routing_mark' is not allowed"},
        {R"({"route":{"default_mark":1}})", "sing-box config: 'sing-box.route.default_mark' is not allowed"},
        {R"({"route":{"rules":[{"action":"route-options","routing_mark":1}]}})",
         "sing-box config: 'sing-box.route.rules[0].routing_mark' is not allowed"},
        {R"({"dns":{"servers":[{"tag":"d","address":"udp://192.0.2.53","routing_mark":"0x1234"}]}})",
         "sing-box config: 'sing-box.dns.servers[0].routing_mark' is not allowed"},
        {"{\"dns\":1,\"DNS\":2}",
         "Invalid sing-box JSON: key 'DNS' appears more than once (keys are case-insensitive) at line 1 column 14"},
        {"[1]", "sing-box config must be a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        // As with the Xray table, the comparison covers the index and the path as well, so a
        // refusal for the wrong reason or at the wrong place fails the row.
        EXPECT_EQ(singbox_outcome(c.document), c.error);
    }
}

}  // namespace
