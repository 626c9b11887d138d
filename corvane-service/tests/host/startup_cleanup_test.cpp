#include "host/startup_cleanup.hpp"

#include "host/route_record.hpp"

#include <gtest/gtest.h>

#include "support/service_names.hpp"

namespace {

const char* kFull =
    R"({"bypass_ips":["10.0.0.1","192.0.2.9"],"allow_split_tunnel":true,"tunnel_interface":"corvane-tun",)"
    R"("endpoint_ip":"198.51.100.7","endpoint_port":443,"boot_unix":1700000000})";

}  // namespace

TEST(SavedKillSwitchReader, AcceptedForms) {
    auto full = decode_saved_kill_switch(kFull);
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(full->bypass_ips, (std::vector<corvane_common::net::Ipv4>{{10, 0, 0, 1}, {192, 0, 2, 9}}));
    EXPECT_TRUE(full->allow_split_tunnel);
    EXPECT_EQ(full->tunnel_interface, "corvane-tun");
    EXPECT_EQ(full->endpoint_ip, (corvane_common::net::Ipv4{198, 51, 100, 7}));
    EXPECT_EQ(full->endpoint_port, 443);
    EXPECT_EQ(full->boot_unix, 1700000000);

    const struct {
        const char* text;
        std::optional<corvane_common::net::Ipv4> endpoint_ip;
        std::optional<uint16_t> endpoint_port;
        int64_t boot_unix;
    } cases[] = {
        // No endpoint, members in another order, an unknown member.
        {R"( {"boot_unix":-5,"x":[1,{}],"tunnel_interface":null,"allow_split_tunnel":false,"bypass_ips":[]} )",
         std::nullopt, std::nullopt, -5},
        {R"({"bypass_ips":[],"allow_split_tunnel":false,"tunnel_interface":"","endpoint_ip":null,"endpoint_port":null,"boot_unix":0})",
         std::nullopt, std::nullopt, 0},
        // The positional form.
        {R"([[],false,"t","192.0.2.1",0,9])", corvane_common::net::Ipv4{192, 0, 2, 1}, 0, 9},
    };
    for (const auto& c : cases) {
        auto saved = decode_saved_kill_switch(c.text);
        ASSERT_TRUE(saved.has_value()) << c.text << ": " << saved.error();
        EXPECT_EQ(saved->endpoint_ip, c.endpoint_ip) << c.text;
        EXPECT_EQ(saved->endpoint_port, c.endpoint_port) << c.text;
        EXPECT_EQ(saved->boot_unix, c.boot_unix) << c.text;
    }
}

TEST(SavedKillSwitchReader, UnreadableFiles) {
    const struct {
        const char* text;
        const char* error_start;
    } cases[] = {
        {R"({"bypass_ips":[],"allow_split_tunnel":false,"boot_unix":1})", "missing field `tunnel_interface` at line 1"},
        {R"({"bypass_ips":[],"allow_split_tunnel":false,"tunnel_interface":"","boot_unix":1}x)",
         "trailing characters at line 1"},
        {R"({"bypass_ips":["010.0.0.1"],"allow_split_tunnel":false,"tunnel_interface":"","boot_unix":1})",
         "invalid value: string \"010.0.0.1\", expected an IPv4 address at line 1"},
        {R"({"bypass_ips":[],"allow_split_tunnel":false,"tunnel_interface":"","endpoint_port":65536,"boot_unix":1})",
         "invalid value: integer `65536`, expected u16 at line 1"},
        {R"({"bypass_ips":[],"bypass_ips":[],"allow_split_tunnel":false,"tunnel_interface":"","boot_unix":1})",
         "duplicate field `bypass_ips` at line 1"},
        {R"({"bypass_ips":[],"allow_split_tunnel":0,"tunnel_interface":"","boot_unix":1})",
         "invalid type: integer `0`, expected a boolean at line 1"},
        {"", "EOF while parsing a value at line 1"},
        {R"([[],false,"t",null,null])", "invalid length 5, expected struct SavedKillSwitch with 6 elements"},
    };
    for (const auto& c : cases) {
        auto saved = decode_saved_kill_switch(c.text);
        ASSERT_FALSE(saved.has_value()) << c.text;
        EXPECT_TRUE(saved.error().starts_with(c.error_start)) << c.text << " gave: " << saved.error();
    }
}

TEST(BypassRouteRecord, OnlyWholeAddressesAreTakenInTheirOrder) {
    using Addresses = std::vector<std::string>;
    const struct {
        std::string record;
        Addresses taken;
    } cases[] = {
        {"198.51.100.7\n203.0.113.9", {"198.51.100.7", "203.0.113.9"}},
        {"", {}},
        // Blanks, CR LF ends, empty lines and Unicode white space are trimmed.
        {" 10.0.0.1 \r\n\r\n\t192.0.2.1\n", {"10.0.0.1", "192.0.2.1"}},
        {"\u00A0203.0.113.9\u3000\n1.2.3.4\r", {"203.0.113.9", "1.2.3.4"}},
        // Anything but a whole address in its written form is skipped.
        {"010.0.0.1\n1.2.3\n256.1.1.1\nhost.example\n1.2.3.4.\n1.2.3.4 5\n-1.2.3.4\n+1.2.3.4", {}},
        {"1.2.3.4\r5.6.7.8\n9.9.9.9", {"9.9.9.9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        EXPECT_EQ(recorded_bypass_routes(c.record), c.taken);
    }
}
