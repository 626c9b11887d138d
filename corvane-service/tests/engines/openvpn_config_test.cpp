// The allow-list of OpenVPN configurations.

#include "engines/openvpn_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/service_names.hpp"

namespace {

// One row of a table: a whole configuration text and the exact message expected for it. Messages
// are compared in full, so a change of wording in the checker must be made here too.
struct ConfigCase {
    std::string config;
    std::string error;  // empty: passes
};

// Folds the checker's result into one string, so that passing and failing rows share a single
// comparison. A pass becomes the empty string, which means a refusal has to carry a text to be
// told from a pass.
[[nodiscard]] std::string outcome(const std::string& config) {
    auto checked = engines::openvpn_config::check(config);
    return checked ? std::string() : checked.error();
}

TEST(OpenVpnConfig, LinesAndDirectives) {
    // The length is given because a plain literal would end at the NUL: "client" and its line feed
    // are 7 bytes, the NUL is the 8th and the last line feed the 9th. Cut to 7 bytes, the text
    // would be an allowed configuration.
    const std::string nul("client\n\0\n", 9);
    // The limit counts a line without its CR LF: "verb " is 5 bytes, so 245 digits make 250 and
    // pass, while 246 make 251 and fail. It holds for comments and for the contents of a block as
    // well. Directive names match by exact case, with leading dashes accepted, and a refusal
    // quotes the name as it was written. A quote or backslash in the name is refused before the
    // allow-list is asked, since "remote" itself is allowed. Quotes in an argument can pass, as
    // with verify-x509-name.
    const std::vector<ConfigCase> cases = {
        {"", ""},
        {"\r\n# comment\n; other\n   \n", ""},
        {nul, "OpenVPN config: NUL byte"},
        {"verb " + std::string(245, '3') + "\r\n", ""},
        {"verb " + std::string(246, '3'), "OpenVPN config: line longer than 250 bytes"},
        {"# " + std::string(249, 'x'), "OpenVPN config: line longer than 250 bytes"},
        {"<cert>\n" + std::string(251, 'A') + "\n</cert>\n", "OpenVPN config: line longer than 250 bytes"},
        {"remote host 1194\n--remote host 1194\n---remote host 1194\n", ""},
        {"Remote host 1194", "OpenVPN config: directive 'Remote' is not allowed"},
        {"--up script.bat", "OpenVPN config: directive '--up' is not allowed"},
        {"script-security 2", "OpenVPN config: directive 'script-security' is not allowed"},
        {"dh dh.pem", "OpenVPN config: directive 'dh' is not allowed"},
        {"pkcs12 [inline]", "OpenVPN config: directive 'pkcs12' is not allowed"},
        {"log /tmp/x", "OpenVPN config: directive 'log' is not allowed"},
        {"ca ca.crt", "OpenVPN config: 'ca' must be inline, not a file path"},
        {"--cert /etc/c.pem", "OpenVPN config: '--cert' must be inline, not a file path"},
        {"ca [inline]\nca\ntls-auth [inline] 1\npeer-fingerprint AB:CD\n", ""},
        {"tls-auth ta.key 1", "OpenVPN config: 'tls-auth' must be inline, not a file path"},
        {R"(verify-x509-name "CN=a b\" c" name)", ""},
        {"\"remote\" host", "OpenVPN config: quoted or escaped directive '\"remote\"'"},
        {"re\\mote host", "OpenVPN config: quoted or escaped directive 're\\mote'"},
        {"client'", "OpenVPN config: quoted or escaped directive 'client''"},
        {"<", "OpenVPN config: directive '<' is not allowed"},
    };
    for (const auto& c : cases) {
        // Cut to 60 bytes, so that a failure in one of the long-line rows stays readable.
        SCOPED_TRACE(c.config.substr(0, 60));
        EXPECT_EQ(outcome(c.config), c.error);
    }
}

TEST(OpenVpnConfig, Blocks) {
    // The opening tag may have blanks around it, and the closing tag may be followed by carriage
    // returns. What stands between them is not read as directives, so a <ca> line inside <cert> is
    // plain content and opens nothing. The block's name has an allow-list of its own, matched by
    // exact case: <connection> fails although the remote line inside it would pass alone.
    const std::vector<ConfigCase> cases = {
        {"  <ca>  \r\nMIIB\n\"quoted\" # <ca> other words\n</ca>\r\r\n", ""},
        {"<cert>\n<ca>\n</cert>\n", ""},
        {"</ca>", "OpenVPN config: block </ca> is not allowed"},
        {"<connection>\nremote x\n</connection>", "OpenVPN config: block <connection> is not allowed"},
        {"<CA>\n</CA>", "OpenVPN config: block <CA> is not allowed"},
        {"<>", "OpenVPN config: block <> is not allowed"},
        {"<ca>\nMIIB\n", "OpenVPN config: <ca> is never closed"},
        {"<tls-crypt-v2>\n</tls-crypt-v2>\n<peer-fingerprint>\nAB\n</peer-fingerprint>", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        EXPECT_EQ(outcome(c.config), c.error);
    }
}

// Routes go through OpenVPN's own gateways only, and the root OpenVPN never
// listens: no local port, no server protocol.
TEST(OpenVpnConfig, GatewaysAndProtocols) {
    // Starts with the quote that closes the directive's name, so a row adds the name just as its
    // configuration spells it: '--route keeps its dashes.
    const std::string gateway_error = "' takes a gateway only as vpn_gateway, net_gateway or remote_host";
    const std::vector<ConfigCase> cases = {
        {"route 10.0.0.0 255.0.0.0\nroute 0.0.0.0 128.0.0.0 vpn_gateway 5\nroute remote_host 255.255.255.255 "
         "net_gateway\nroute 10.1.0.0 255.255.0.0 default 3\nroute 10.2.0.0 255.255.0.0 #10.1.1.1\n"
         "route 10.3.0.0 255.255.0.0 ;x\nroute-ipv6 2001:db8::/32\nroute-ipv6 ::/1 net_gateway 2\nredirect-gateway "
         "def1\n",
         ""},
        {"route 0.0.0.0 128.0.0.0 127.0.0.1", "OpenVPN config: 'route" + gateway_error},
        {"--route 10.0.0.0 255.0.0.0 gw.example 1", "OpenVPN config: '--route" + gateway_error},
        {"route 10.0.0.0 255.0.0.0 VPN_GATEWAY", "OpenVPN config: 'route" + gateway_error},
        {"route-ipv6 ::/0 2001:db8::1", "OpenVPN config: 'route-ipv6" + gateway_error},
        {"route-ipv6 ::/0 default", "OpenVPN config: 'route-ipv6" + gateway_error},
        {"route 10.0.0.0 255.0.0.0 \"10.1.1.1\"", "OpenVPN config: quoted or escaped argument of 'route'"},
        {"route 10.0.0.0 \"255.0.0.0 10.1.1.1\"", "OpenVPN config: quoted or escaped argument of 'route'"},
        {"route-ipv6 ::/0 vpn\\_gateway", "OpenVPN config: quoted or escaped argument of 'route-ipv6'"},
        {"proto udp\nproto tcp-client\nproto tcp6\nremote host 443 tcp\nremote host 1194 udp6 # tcp-server\n", ""},
        {"proto tcp-server", "OpenVPN config: 'proto' takes only a client protocol, not tcp-server"},
        {"--proto tcp4-server", "OpenVPN config: '--proto' takes only a client protocol, not tcp4-server"},
        {"proto tcp6-server", "OpenVPN config: 'proto' takes only a client protocol, not tcp6-server"},
        {"remote 127.0.0.1 80 tcp-server", "OpenVPN config: 'remote' takes only a client protocol, not tcp-server"},
        {"proto 'tcp-server'", "OpenVPN config: quoted or escaped argument of 'proto'"},
        {"lport 53", "OpenVPN config: directive 'lport' is not allowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        EXPECT_EQ(outcome(c.config), c.error);
    }
}

// The root OpenVPN opens a new device of its own: the configuration names
// only the device's type, never a device (an existing one of another
// program, or a number that picks one).
TEST(OpenVpnConfig, TheDeviceIsANewOneOfTheEnginesOwn) {
    const std::string type_error = "' takes only a device type, tun or tap, not ";
    // The argument must be exactly tun or tap in lower case, so tun0 fails for its number and TUN
    // for its case. A missing argument passes, and names behind # or ; are comment text. dev-node
    // fails under its own name, whatever its argument.
    const std::vector<ConfigCase> cases = {
        {"dev tun\ndev tap\n--dev tun # admtun\ndev tap ;tun0\ndev\ndev-type tun\n", ""},
        {"dev admtun", "OpenVPN config: 'dev" + type_error + "admtun"},
        {"--dev tun0", "OpenVPN config: '--dev" + type_error + "tun0"},
        {"dev tap3", "OpenVPN config: 'dev" + type_error + "tap3"},
        {"dev tun-home", "OpenVPN config: 'dev" + type_error + "tun-home"},
        {"dev TUN", "OpenVPN config: 'dev" + type_error + "TUN"},
        {"dev null", "OpenVPN config: 'dev" + type_error + "null"},
        {"dev \"admtun\"", "OpenVPN config: quoted or escaped argument of 'dev'"},
        {"dev tun\\0", "OpenVPN config: quoted or escaped argument of 'dev'"},
        {"dev-node /dev/net/tun", "OpenVPN config: directive 'dev-node' is not allowed"},
        {"--dev-node admtun", "OpenVPN config: directive '--dev-node' is not allowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        EXPECT_EQ(outcome(c.config), c.error);
    }
}

// OpenVPN's own routing is off: a route-bearing directive the service cannot
// make the way it makes every route is refused, naming it.
TEST(OpenVpnConfig, RoutesTheServiceCannotMakeAreRefused) {
    const std::vector<ConfigCase> cases = {
        {"redirect-gateway\nredirect-gateway def1 bypass-dhcp bypass-dns ipv6 !ipv4 autolocal local\n"
         "--redirect-private def1\nroute 10.9.0.0 255.255.0.0 net_gateway 20 # note\nroute 10.0.0.0\n"
         "route-ipv6 2001:db8::/32 vpn_gateway 7\nroute-metric 5\n",
         ""},
        {"route vpn.example.com",
         "OpenVPN config: 'route vpn.example.com' names a host or a gateway as its network, not an address"},
        {"route vpn_gateway 255.255.255.255",
         "OpenVPN config: 'route vpn_gateway 255.255.255.255' names a host or a gateway as its network, not an "
         "address"},
        {"route 10.9.1.0 255.255.0.0 net_gateway",
         "OpenVPN config: 'route 10.9.1.0 255.255.0.0 net_gateway' names an address outside its netmask"},
        {"route 10.0.0.0 255.0.255.0", "OpenVPN config: 'route 10.0.0.0 255.0.255.0' has a netmask that is not one"},
        {"route 10.0.0.0 255.0.0.0 default -1",
         "OpenVPN config: 'route 10.0.0.0 255.0.0.0 default -1' has a metric that is not a number"},
        {"route 10.0.0.0 255.0.0.0 default 1 2",
         "OpenVPN config: 'route 10.0.0.0 255.0.0.0 default 1 2' has more than a network, netmask, gateway and "
         "metric"},
        {"redirect-gateway def1 block-local",
         "OpenVPN config: 'redirect-gateway def1 block-local' asks for block-local, which is not supported"},
        {"--redirect-private bogus", "OpenVPN config: '--redirect-private bogus' has an unknown flag 'bogus'"},
        {"route-ipv6 2001:db8::1/32",
         "OpenVPN config: 'route-ipv6 2001:db8::1/32' names an address outside its prefix length"},
        {"route-ipv6 2001:db8::/129", "OpenVPN config: 'route-ipv6 2001:db8::/129' has a prefix length that is not one"},
        {"route-metric low", "OpenVPN config: 'route-metric low' has a metric that is not a number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        EXPECT_EQ(outcome(c.config), c.error);
    }
}

// OpenVPN ends a block at any line that begins, after blanks, with its
// closing tag; whatever follows on such a line, and the lines after it, it
// reads as directives.
TEST(OpenVpnConfig, ALineNearTheClosingTagCannotSmuggleDirectives) {
    // In the last text both readings come out balanced. Taken as content, </ca>x leaves the block
    // open until the later </ca>, and a tidy <cert> block follows. OpenVPN ends the block at
    // </ca>x, obeys the log line, and takes the second </ca> as content of <cert>. Refusing the
    // first odd closing line leaves no room for two readings.
    const std::vector<std::string> configs = {
        "<ca>\n</ca>x\nlog /tmp/x\n</ca>\n",
        "<ca>\n</ca> \n",
        "<ca>\n  </ca>\n",
        "<ca>\n\t</ca>\n",
        "<ca>\n\v</ca>\n",
        "<ca>\n</ca>x\nlog FILE\n<cert>\n</ca>\n<cert>\n</cert>\n",
    };
    for (const auto& config : configs) {
        SCOPED_TRACE(config);
        EXPECT_EQ(outcome(config), "OpenVPN config: malformed closing tag in <ca>");
    }
    // Another block's closing tag inside a block is refused the same way.
    EXPECT_EQ(outcome("<cert>\n</ca>\n</cert>\n"), "OpenVPN config: malformed closing tag in <cert>");
}

// OpenVPN splits words at ASCII white space only: a line that other white
// space would make it read as another directive is refused under the word
// it would read. Refusals quote the text as valid UTF-8.
TEST(OpenVpnConfig, LinesAreReadAsOpenVpnSplitsThem) {
    // The bytes C2 A0, E3 80 80 and C2 85 are the UTF-8 forms of U+00A0, U+3000 and U+0085, and
    // they count as part of a word. So "ca" followed by U+0085 has an argument and fails, though a
    // bare "ca" passes. After [inline], further words are not looked at. Bytes that are not valid
    // UTF-8 show as U+FFFD: FF and C3 give two of them.
    const std::vector<ConfigCase> cases = {
        {"\xC2\xA0<ca>\nup /x\n</ca>\n", "OpenVPN config: directive '\u00A0<ca>' is not allowed"},
        {"<ca>\xE3\x80\x80\nup /x\n</ca>\n", "OpenVPN config: directive '<ca>\u3000' is not allowed"},
        {" \xC2\xA0# comment", "OpenVPN config: directive '\u00A0#' is not allowed"},
        {"\xC2\xA0", "OpenVPN config: directive '\u00A0' is not allowed"},
        {"remote\xC2\xA0x host", "OpenVPN config: directive 'remote\u00A0x' is not allowed"},
        {"ca [inline]\xC2\xA0x", "OpenVPN config: 'ca' must be inline, not a file path"},
        {"ca \xC2\x85\xC2\x85 \xC2\x85", "OpenVPN config: 'ca' must be inline, not a file path"},
        {"ca\t[inline] x\xC2\xA0\r\nverb 3\xC2\xA0\n#\xC2\xA0x\n", ""},
        {"<ca>\n\xC2\xA0</ca>\n</ca>\n", "OpenVPN config: malformed closing tag in <ca>"},
        {"ab\xFF\xC3 x", "OpenVPN config: directive 'ab\uFFFD\uFFFD' is not allowed"},
        {"<\xFF>", "OpenVPN config: block <\uFFFD> is not allowed"},
        {"\"\xFF", "OpenVPN config: quoted or escaped directive '\"\uFFFD'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        EXPECT_EQ(outcome(c.config), c.error);
    }
}

}  // namespace
