// IPv6 address texts: what counts as a bare address, and its RFC 5952 form.

#include <gtest/gtest.h>

#include "common/net.hpp"

namespace {

using corvane_common::net::ipv6_text;
using corvane_common::net::parse_ipv6_text;

TEST(Ipv6Text, ShortestFormOfWhatParses) {
    const struct {
        const char* text;
        const char* shortest;
    } cases[] = {
        {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of two equal runs
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a lone zero group stays
        {"2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::"},      // the longer run wins
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"0:0:0:0:0:0:0:0", "::"},
        {"fe80::0:0:1", "fe80::1"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
        {"::FFFF:c000:0201", "::ffff:192.0.2.1"},
        {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_ipv6_text(c.text);
        // The next line dereferences the result, so a refused text has to end the test here.
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(ipv6_text(*parsed), c.shortest) << c.text;
    }
}

TEST(Ipv6Text, RefusesWhatIsNoBareAddress) {
    // "::" may occur once and must stand for at least one group, so it cannot follow eight. A
    // dotted part must come last, with four numbers up to 255 and no leading zero. Brackets, zone
    // and prefix length are not part of a bare address.
    for (const char* text : {"",
                             ":",
                             ":::",
                             "1:::2",
                             "1::2::3",
                             "[::1]",
                             "::1%eth0",
                             "::1/128",
                             "1:2:3:4:5:6:7:8:9",
                             "1:2:3:4:5:6:7",
                             "12345::",
                             "g::1",
                             ":1::",
                             "1::2:",
                             "1.2.3.4",
                             "::1.2.3",
                             "::1.2.3.04",
                             "1.2.3.4::",
                             " ::1",
                             "::1 ",
                             "1:2:3:4:5:6:7:8::",
                             "example.com",
                             "::ffff:256.0.0.1"}) {
        EXPECT_FALSE(parse_ipv6_text(text).has_value()) << text;
    }
}

}  // namespace
