// `kill_switch.json`: when it exists, what it holds, and the same-boot rule.

#include "guard_fixture.hpp"

#include <fstream>
#include <sstream>

#include "support/service_names.hpp"

namespace guards_test {
namespace {

using SavedState = GuardTest;
using namespace std::chrono_literals;

// Fixes both clocks, so the boot moment derived from them, wall time minus time since boot, is a
// known number.
StateClock at(std::chrono::seconds wall, std::chrono::nanoseconds since_boot) {
    return {std::chrono::system_clock::time_point(wall), since_boot};
}

// Returns the raw bytes, so comparisons cover spacing and member order too. A file that cannot be
// opened gives an empty string, which then fails the comparison.
std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(SavedState, WrittenOnlyWhileOnWithARequest) {
    auto& h = *handler_;
    const auto path = h.kill_switch_state_path();
    const auto now = at(1'700'000'000s, 3600s + 999ms);
    // The file needs all three: a request, the kill switch on, and a wall clock not before 1970.
    // Each later row takes one of them away.
    struct Case {
        const char* what;
        bool request, on;
        StateClock clock;
        bool written;
    } cases[] = {
        {"on with a request", true, true, now, true},
        {"request, kill switch off", true, false, now, false},
        {"on, no request", false, true, now, false},
        {"clock before 1970", true, true, at(-5s, 10s), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // With a file already there, the rows that expect none prove that saving deletes it, not
        // just that it skips writing.
        std::ofstream(path) << "old";
        // The handler is shared by the rows, so the request and the set of the row before are
        // cleared first.
        h.kill_switch_request.reset();
        h.kill_switch.drop();
        if (c.on) {
            // Switches the guard on directly, without a request, so that being on and having a
            // request can vary separately.
            ASSERT_TRUE(h.kill_switch.enable(std::nullopt, 0, std::nullopt, {}, {}));
        }
        if (c.request) request({});
        kill_switch::save_state(h.kill_switch_facts(), c.clock);
        EXPECT_EQ(std::filesystem::exists(path), c.written);
    }
    std::filesystem::remove(path);
    kill_switch::save_state(h.kill_switch_facts(), at(-5s, 10s));  // deleting what is not there is fine
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SavedState, CompactMembersInOrderWithTheBootMoment) {
    auto& h = *handler_;
    ASSERT_TRUE(h.kill_switch.enable(std::nullopt, 0, std::nullopt, {}, {}));
    request({ip("198.51.100.1"), ip("198.51.100.2")}, "tun0", true);
    h.endpoint_ip = ip("203.0.113.7");
    h.endpoint_port = 443;
    // The 999 ms are dropped before subtracting: 1'700'000'000 - 3600 gives the 1699996400
    // expected below. Rounding the exact difference down would give one second less.
    kill_switch::save_state(h.kill_switch_facts(), at(1'700'000'000s, 3600s + 999ms));
    EXPECT_EQ(read(h.kill_switch_state_path()),
              R"({"bypass_ips":["198.51.100.1","198.51.100.2"],"allow_split_tunnel":true,"tunnel_interface":"tun0",)"
              R"("endpoint_ip":"203.0.113.7","endpoint_port":443,"boot_unix":1699996400})");

    h.endpoint_ip.reset();
    h.endpoint_port.reset();
    h.kill_switch_request->tunnel_interface.clear();
    // A boot moment before 1970 is written as it is, 100 - 200 = -100, as long as the wall clock
    // itself is not. A missing endpoint becomes `null`, while an empty interface stays an empty
    // string.
    kill_switch::save_state(h.kill_switch_facts(), at(100s, 200s));
    EXPECT_EQ(read(h.kill_switch_state_path()),
              R"({"bypass_ips":["198.51.100.1","198.51.100.2"],"allow_split_tunnel":true,"tunnel_interface":"",)"
              R"("endpoint_ip":null,"endpoint_port":null,"boot_unix":-100})");
    // Replaced by rename: no temporary file stays behind.
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(h.data_dir)) files.push_back(e.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"kill_switch.json"});

    // The real clocks give the boot moment of this machine.
    kill_switch::save_state(h.kill_switch_facts());
    auto text = read(h.kill_switch_state_path());
    // Relies on `boot_unix` being the last member: the text after the final colon is the number,
    // and `stoll` stops at the closing brace.
    auto boot = std::stoll(text.substr(text.rfind(':') + 1));
    SavedKillSwitch saved;
    saved.boot_unix = boot;
    EXPECT_TRUE(saved.is_from_this_boot(StateClock::now()));
}

TEST_F(SavedState, WriteFailureOnlyWarns) {
    auto& h = *handler_;
    // This folder is never created, and saving does not create it either. The failure ends up in
    // the log and does not reach the caller.
    h.data_dir = root_ / "missing";
    ASSERT_TRUE(h.kill_switch.enable(std::nullopt, 0, std::nullopt, {}, {}));
    request({});
    kill_switch::save_state(h.kill_switch_facts());
    EXPECT_TRUE(logged("Could not save the kill switch state: No such file or directory"));
}

TEST_F(SavedState, SameBootWithin120Seconds) {
    const auto clock = at(1'700'000'000s, 1000s + 900ms);  // boot at 1'699'999'000
    // The limit is inclusive on both sides: 1'699'999'120 and 1'699'998'880 are exactly 120
    // seconds from the boot moment and match, while one second further does not. The two extreme
    // values have to be rejected as well, although a plain subtraction from them can overflow.
    struct Case {
        int64_t boot_unix;
        bool same;
    } cases[] = {
        {1'699'999'000, true},  {1'699'999'120, true}, {1'699'998'880, true}, {1'699'999'121, false},
        {1'699'998'879, false}, {INT64_MIN, false},    {INT64_MAX, false},
    };
    for (const auto& c : cases) {
        SavedKillSwitch s;
        s.boot_unix = c.boot_unix;
        EXPECT_EQ(s.is_from_this_boot(clock), c.same) << c.boot_unix;
    }
    SavedKillSwitch s;
    s.boot_unix = -1000;
    EXPECT_FALSE(s.is_from_this_boot(at(-1s, 0s))) << "a clock before 1970 is never this boot";
}

}  // namespace
}  // namespace guards_test
