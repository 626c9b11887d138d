// The WireGuard configuration's check and rewrite.

#include "engines/wireguard_config.hpp"

#include "common/log.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/service_names.hpp"

namespace {

namespace logging = corvane_common::logging;

// Passes whole configurations to sanitize and compares the outcome exactly: a refusal text, the
// rewritten text, or the rewritten text together with the log line it leaves. A refused
// configuration yields only an error. An accepted one comes back as a whole, with default routes
// replaced where they stood. The memory log lives as long as one test, so the tests can also
// require silence.
class WireGuardConfig : public ::testing::Test {
protected:
    // The debug level matters: a test that expects an empty log then proves silence for debug
    // messages too.
    void SetUp() override { logging::install({logging::Filter::parse("debug"), logging::Colour::never, log}); }
    // The installed logger outlives the fixture, so a default configuration takes this sink out
    // before another test runs.
    void TearDown() override { logging::install(logging::Config{}); }
    std::shared_ptr<logging::MemorySink> log = std::make_shared<logging::MemorySink>();
};

// A refusal quotes the key in the spelling of the input, although keys are matched without regard
// to case. For ListenPort it quotes the whole line without its outer blanks, since there the value
// decides.
TEST_F(WireGuardConfig, HooksAndTableDirectivesAreRefusedByTheKeyAsWritten) {
    struct Case {
        std::string config;
        std::string refusal;
    };
    // The check stops at the first forbidden line: the input with both preDown and Table names
    // only preDown. Each ListenPort line is judged on its own, so 51820 passes and the 80 after it
    // is still refused. A key with no "=" or no value is refused as well.
    const std::vector<Case> cases = {
        {"[Interface]\n  SaveConfig = true\n", "WireGuard config contains forbidden directive: 'SaveConfig'"},
        {"[Interface]\nPostUp\n", "WireGuard config contains forbidden directive: 'PostUp'"},
        {"\tpreDown=ip link\r\nTable = off\n", "WireGuard config contains forbidden directive: 'preDown'"},
        {"[Peer]\nTABLE = 1234", "WireGuard config contains forbidden directive: 'TABLE'"},
        {"postdown = x\n", "WireGuard config contains forbidden directive: 'postdown'"},
        {"PreUp = x\n", "WireGuard config contains forbidden directive: 'PreUp'"},
        // A mark on the tunnel's sockets steers routing and filtering: whatever its value.
        {"[Interface]\nPrivateKey = abc=\nFwMark = 0x1234\n",
         "WireGuard config contains forbidden directive: 'FwMark'"},
        {"  fwmark=off\r\n", "WireGuard config contains forbidden directive: 'fwmark'"},
        {"[Peer]\nFWMARK = 0\n", "WireGuard config contains forbidden directive: 'FWMARK'"},
        // Below 1024 only root may bind: the tunnel service would do it for the user.
        {"[Interface]\nListenPort = 53\n", "WireGuard config contains forbidden directive: 'ListenPort = 53'"},
        {"  listenport=1023 # dns\r\n", "WireGuard config contains forbidden directive: 'listenport=1023 # dns'"},
        {"ListenPort = 1\n", "WireGuard config contains forbidden directive: 'ListenPort = 1'"},
        {"ListenPort = 00053\n", "WireGuard config contains forbidden directive: 'ListenPort = 00053'"},
        // Only decimal digits: the host's reader takes service names and signs too.
        {"ListenPort = domain\n", "WireGuard config contains forbidden directive: 'ListenPort = domain'"},
        {"ListenPort = +1024\n", "WireGuard config contains forbidden directive: 'ListenPort = +1024'"},
        {"ListenPort = 5 3\n", "WireGuard config contains forbidden directive: 'ListenPort = 5 3'"},
        {"ListenPort = 53\xff\n", "WireGuard config contains forbidden directive: 'ListenPort = 53\uFFFD'"},
        {"ListenPort = 65536\n", "WireGuard config contains forbidden directive: 'ListenPort = 65536'"},
        {"ListenPort =\n", "WireGuard config contains forbidden directive: 'ListenPort ='"},
        {"ListenPort\n", "WireGuard config contains forbidden directive: 'ListenPort'"},
        {"ListenPort = 51820\nListenPort = 80\n", "WireGuard config contains forbidden directive: 'ListenPort = 80'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        auto result = engines::wireguard_config::sanitize(c.config);
        // Must stay an ASSERT: error() may only be read on a result that holds no value.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.refusal);
    }
}

TEST_F(WireGuardConfig, CommentsPassAndEveryLineIsWrittenBackWithLfEnds) {
    struct Case {
        std::string config;
        std::string written;
    };
    // Empty input stays empty, while other text gains a final LF if it had none. A CR is dropped
    // only in front of an LF, so the one that ends "Endpoint = a\r" is kept.
    const std::vector<Case> cases = {
        {"", ""},
        {"# PostUp = rm -rf /\n; SaveConfig = true", "# PostUp = rm -rf /\n; SaveConfig = true\n"},
        {"[Interface]\r\n  PrivateKey = abc=\r\n\r\nAllowedIPs=10.0.0.0/8\r\n",
         "[Interface]\n  PrivateKey = abc=\n\nAllowedIPs=10.0.0.0/8\n"},
        // Keys that only begin like a forbidden one, and one that ends in a blank before "=".
        {"PostUpAndAway = 1\nPostUp #= x\n", "PostUpAndAway = 1\nPostUp #= x\n"},
        {"FwMarks = 1\n# FwMark = 0x1234\n", "FwMarks = 1\n# FwMark = 0x1234\n"},
        {"allowedips = 0.0.0.0/00\n", "allowedips = 0.0.0.0/00\n"},
        {"Endpoint = a\r", "Endpoint = a\r\n"},
        // Listen ports a user could bind alone, and one the system picks.
        {"ListenPort = 0\nlistenport=1024\n LISTENPORT = 65535 # last\n# ListenPort = 53\n",
         "ListenPort = 0\nlistenport=1024\n LISTENPORT = 65535 # last\n# ListenPort = 53\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        auto result = engines::wireguard_config::sanitize(c.config);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, c.written);
    }
    // The log is not cleared between the cases, so this one check covers the whole table.
    EXPECT_TRUE(log->messages().empty());
}

TEST_F(WireGuardConfig, DefaultRoutesAreSplitIntoTheirHalvesInPlace) {
    struct Case {
        std::string line;
        std::string written;
        std::string logged;
    };
    // A patched line is built anew: the indent goes, the key becomes AllowedIPs and the entries
    // are joined with ", ". An empty entry between two commas is kept, hence ", , ". The log shows
    // the old value with its inner blanks but without the outer ones.
    const std::vector<Case> cases = {
        {"AllowedIPs = 0.0.0.0/0, ::/0", "AllowedIPs = 0.0.0.0/1, 128.0.0.0/1, ::/1, 8000::/1",
         "Patched AllowedIPs: 0.0.0.0/0, ::/0 -> 0.0.0.0/1, 128.0.0.0/1, ::/1, 8000::/1"},
        {"AllowedIPs = 0.0.0.0/0,,10.0.0.0/8", "AllowedIPs = 0.0.0.0/1, 128.0.0.0/1, , 10.0.0.0/8",
         "Patched AllowedIPs: 0.0.0.0/0,,10.0.0.0/8 -> 0.0.0.0/1, 128.0.0.0/1, , 10.0.0.0/8"},
        {"  allowedips=0.0.0.0/0", "AllowedIPs = 0.0.0.0/1, 128.0.0.0/1",
         "Patched AllowedIPs: 0.0.0.0/0 -> 0.0.0.0/1, 128.0.0.0/1"},
        {"AllowedIPsExtra = 10.1.0.0/16 , ::/0 ", "AllowedIPs = 10.1.0.0/16, ::/1, 8000::/1",
         "Patched AllowedIPs: 10.1.0.0/16 , ::/0 -> 10.1.0.0/16, ::/1, 8000::/1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The sink serves all cases, and the comparison below expects exactly one message.
        log->clear();
        // The CRLF header around each line shows that its neighbour is kept, in order, with LF
        // ends.
        auto result = engines::wireguard_config::sanitize("[Peer]\r\n" + c.line + "\r\n");
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, "[Peer]\n" + c.written + "\n");
        EXPECT_EQ(log->messages(), std::vector<std::string>{c.logged});
    }
}

}  // namespace
