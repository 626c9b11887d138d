// The two readers of the Xray core's configuration.

#include "engines/xray_config.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/service_names.hpp"

namespace {

// Gives small JSON documents to two readers and compares what they return with an optional: a port
// number from the inbounds, an address from the outbounds. socks_port takes a parsed document,
// while server_endpoint takes the text and so also has to answer for text that does not parse.
// Both stay with the first inbound or outbound and return nothing if it is unusable, even when a
// later one would do.
TEST(XrayConfig, TheSocksPortIsTheFirstInboundsIntegerPort) {
    struct Case {
        std::string document;
        std::optional<uint16_t> port;
    };
    // 65537 is 65536 + 1, so the cut to 16 bits leaves 1. Negative numbers are not cut but
    // refused, while -0 counts as zero.
    const std::vector<Case> cases = {
        {R"({"inbounds":[{"port":10808}]})", 10808},
        {R"({"inbounds":[{"port":65537}]})", 1},  // its low 16 bits
        {R"({"inbounds":[{"port":"10808"}]})", std::nullopt},
        {R"({"inbounds":[{"port":10808.5}]})", std::nullopt},
        {R"({"inbounds":[{"port":-1}]})", std::nullopt},
        {R"({"inbounds":[{"port":-0}]})", 0},
        {R"({"inbounds":[]})", std::nullopt},
        {R"({"inbounds":[{"listen":"127.0.0.1"},{"port":10808}]})", std::nullopt},
        {R"({"inbounds":{"port":10808}})", std::nullopt},
        {R"([{"inbounds":[{"port":10808}]}])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        // parse throws on malformed text, so the documents in this table must be valid JSON.
        EXPECT_EQ(engines::xray_config::socks_port(nlohmann::json::parse(c.document)), c.port);
    }
}

TEST(XrayConfig, TheServerIsTheFirstEntryOfTheFirstOutbound) {
    struct Case {
        std::string document;
        std::optional<std::string> address;
    };
    const std::vector<Case> cases = {
        {R"({"outbounds":[{"settings":{"vnext":[{"address":"198.51.100.7","port":443}]}}]})", "198.51.100.7"},
        {R"({"outbounds":[{"settings":{"vnext":[],"servers":[{"address":"203.0.113.4"}]}}]})", "203.0.113.4"},
        {R"({"outbounds":[{"settings":{"servers":[{"address":"203.0.113.4"},{"address":"203.0.113.5"}]}},)"
         R"({"settings":{"servers":[{"address":"203.0.113.6"}]}}]})",
         "203.0.113.4"},
        {R"({"outbounds":[{"protocol":"freedom"},{"settings":{"vnext":[{"address":"198.51.100.7"}]}}]})", std::nullopt},
        // A host name is resolved: with the entry's port, or 443.
        {R"({"outbounds":[{"settings":{"vnext":[{"address":"localhost","port":8443}]}}]})", "127.0.0.1"},
        {R"({"outbounds":[{"settings":{"vnext":[{"address":"localhost","port":"x"}]}}]})", "127.0.0.1"},
        // Only IPv6 answers, no usable entry, no JSON.
        {R"({"outbounds":[{"settings":{"vnext":[{"address":"::1"}]}}]})", std::nullopt},
        {R"({"outbounds":[{"settings":{"vnext":[{"address":7}]}}]})", std::nullopt},
        {R"({"outbounds":[{"settings":{"vnext":["198.51.100.7"]}}]})", std::nullopt},
        {R"({"outbounds":[]})", std::nullopt},
        {R"({"outbounds":[{"settings":{"vnext":[{"address":"198.51.100.7"}]}})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        EXPECT_EQ(engines::xray_config::server_endpoint(c.document), c.address);
    }
}

}  // namespace
