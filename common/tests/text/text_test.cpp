/*
 * Pins the exact results of the shared text, time and address helpers, from time stamps and IPv4
 * checks to trimming, quoting, UTF-8 repair, escaping and clipping. Each test passes literal input
 * and compares the complete output, so a change of one character in a format shows up here. The
 * tests share no state and can run in any order. Invalid bytes and invisible characters are
 * written as escapes in the literals.
 */
#include "common/text.hpp"
#include "common/net.hpp"
#include "common/time_format.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

using namespace std::chrono;

TEST(Rfc3339, FractionOnlyWhenNotZero) {
    const auto base = sys_days{year{2025} / 3 / 1} + hours{8} + minutes{15} + seconds{2};
    // The fraction takes 3, 6 or 9 digits, the fewest that lose nothing: 120 ms fits in .120, 2 us
    // needs .000002 and 100 ns needs .000000100.
    const struct {
        nanoseconds offset;
        const char* expected;
    } cases[] = {
        {0ns, "2025-03-01T08:15:02+00:00"},
        {120ms, "2025-03-01T08:15:02.120+00:00"},
        {2us, "2025-03-01T08:15:02.000002+00:00"},
        {100ns, "2025-03-01T08:15:02.000000100+00:00"},
        {999'999'999ns, "2025-03-01T08:15:02.999999999+00:00"},
    };
    for (const auto& c : cases) {
        // The sum is in nanoseconds, which may be finer than the clock's own unit, so it needs an
        // explicit cast before it can become a time_point.
        EXPECT_EQ(corvane_common::text::rfc3339_utc(system_clock::time_point(
                      duration_cast<system_clock::duration>(base.time_since_epoch() + c.offset))),
                  c.expected);
    }
    // The fraction is cut off and not rounded: 999 ms past second 2 is still second 2.
    EXPECT_EQ(corvane_common::text::rfc3339_seconds_z(base + 999ms), "2025-03-01T08:15:02Z");
}

TEST(Ipv4Text, TheOneRule) {
    // Accepted are four decimal numbers from 0 to 255 without leading zeros and with nothing
    // around them. The last case starts with an Arabic-Indic one, which is a digit in Unicode but
    // not in ASCII.
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"0.0.0.0", true},   {"255.255.255.255", true}, {"10.0.0.1", true},   {"1.2.3.4 ", false},
        {" 1.2.3.4", false}, {"1.2.3.4.5", false},      {"010.0.0.1", false}, {"256.1.1.1", false},
        {"1.2.3", false},    {"1..2.3", false},         {"+1.2.3.4", false},  {"", false},
        {"1.2.3.4.", false}, {"0001.2.3.4", false},     {"1.2.3.4\n", false}, {"١.2.3.4", false},
    };
    for (const auto& c : cases) EXPECT_EQ(corvane_common::net::is_ipv4_text(c.text), c.ok) << c.text;
    // 16 characters is too long even if the numbers would parse.
    EXPECT_FALSE(corvane_common::net::is_ipv4_text("100.100.100.1000"));
}

TEST(Ipv4Text, FirstIpv4SkipsIpv6) {
    const platform::resolver::Ipv6 v6{0x20, 0x01, 0x0d, 0xb8};
    const std::vector<platform::resolver::Address> addrs = {v6, platform::resolver::Ipv4{192, 0, 2, 7},
                                                            platform::resolver::Ipv4{198, 51, 100, 1}};
    // List order decides: the IPv6 entry is passed over, and the second IPv4 address is not used.
    EXPECT_EQ(corvane_common::net::first_ipv4_text(addrs), "192.0.2.7");
    // A list without an IPv4 address gives no value, not an empty text.
    EXPECT_EQ(corvane_common::net::first_ipv4_text({addrs[0]}), std::nullopt);
}

TEST(Text, TrimUnicodeWhiteSpace) {
    // The ideographic space, the no-break space and the paragraph separator go like ASCII white
    // space, while the spaces inside the text stay.
    EXPECT_EQ(corvane_common::text::trim("\u3000\t a b \u00a0\r\n\u2029"), "a b");
    EXPECT_EQ(corvane_common::text::trim("\u200b x"), "\u200b x");  // zero-width space is not White_Space
    EXPECT_EQ(corvane_common::text::trim(" \n "), "");
}

TEST(Text, LinesDropCarriageReturnBeforeFeed) {
    // A line feed ends a line and does not open another, so the last one adds no fifth, empty
    // entry. The carriage return in "c\rd" has no feed after it and stays as content.
    auto l = corvane_common::text::lines("a\r\nb\n\r\nc\rd\n");
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0], "a");
    EXPECT_EQ(l[1], "b");
    EXPECT_EQ(l[2], "");
    EXPECT_EQ(l[3], "c\rd");
    EXPECT_TRUE(corvane_common::text::lines("").empty());
}

TEST(Text, QuotedForm) {
    EXPECT_EQ(corvane_common::text::quoted("C:\\ProgramData\\Corvane"), "\"C:\\\\ProgramData\\\\Corvane\"");
    EXPECT_EQ(corvane_common::text::quoted("a\"b\tc\r\n\x01\x7f é"), "\"a\\\"b\\tc\\r\\n\\u{1}\\u{7f} é\"");
    // Separators and direction controls, beside neighbours that pass.
    EXPECT_EQ(corvane_common::text::quoted("\u2028\u202e\u2066\u061c\ufeff \u2027\u202f\u206a\u200d"),
              "\"\\u{2028}\\u{202e}\\u{2066}\\u{61c}\\u{feff} \u2027\u202f\u206a\u200d\"");
}

TEST(Text, LossyUtf8) {
    EXPECT_EQ(corvane_common::text::from_utf8_lossy("ok é"), "ok é");
    // The literal is split because a hex escape takes in every hex digit after it, and "b" is one.
    EXPECT_EQ(corvane_common::text::from_utf8_lossy("a\xff"
                                                    "b"),
              "a\uFFFDb");
    EXPECT_EQ(corvane_common::text::from_utf8_lossy("\xe2\x82"), "\uFFFD");  // truncated sequence: one replacement
    // These bytes would encode U+D800. In UTF-8 the byte ED cannot be followed by A0, so no
    // sequence forms and each byte is replaced by itself.
    EXPECT_EQ(corvane_common::text::from_utf8_lossy("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate
    // An overlong form: two bytes for NUL, which fits in one.
    EXPECT_FALSE(corvane_common::text::is_valid_utf8("\xc0\x80"));
}

TEST(Text, EscapeControlsForReaders) {
    using corvane_common::text::LineFeeds;
    const struct {
        const char* in;
        // Governs line feeds alone: a carriage return is escaped in both modes, and a tab is kept.
        LineFeeds line_feeds;
        const char* out;
    } cases[] = {
        {"a\r\nb\tc\x1b[2J\x07\x7f", LineFeeds::kept, "a\\r\nb\tc\\x1b[2J\\x07\\x7f"},
        {"a\r\nb", LineFeeds::escaped, "a\\r\\nb"},
        // C1 controls, then bytes that are not UTF-8; other text and the backslash as they are.
        {"\xc2\x85\xc2\x9b\xff\xc3 \\x1b \xc2\xa0\xe2\x82\xac", LineFeeds::escaped,
         "\\u{85}\\u{9b}\\xff\\xc3 \\x1b \xc2\xa0\xe2\x82\xac"},
        {"bad\nline\x1b[31m", LineFeeds::escaped, "bad\\nline\\x1b[31m"},
        // The line and paragraph separators break a line for many viewers,
        // kept line feeds or not.
        {"x\u2028--- service.log (end) ---\u2029[t INFO  corvane_lib] Connected\n", LineFeeds::kept,
         "x\\u{2028}--- service.log (end) ---\\u{2029}[t INFO  corvane_lib] Connected\n"},
        // Every direction control, then neighbours that pass as they are.
        {"\u200e\u200f\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069\u061c\ufeff", LineFeeds::escaped,
         "\\u{200e}\\u{200f}\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}\\u{2066}\\u{2067}\\u{2068}\\u{2069}\\u{61c}"
         "\\u{feff}"},
        {"\u200d\u2027\u2029\u202f\u2065\u206a\u061b\ufefe", LineFeeds::escaped,
         "\u200d\u2027\\u{2029}\u202f\u2065\u206a\u061b\ufefe"},
    };
    for (const auto& c : cases) {
        const std::string once = corvane_common::text::escape_controls(c.in, c.line_feeds);
        EXPECT_EQ(once, c.out) << c.in;
        // A second pass must change nothing, so text can go through two layers that both escape.
        // This works because backslashes are left as they are.
        EXPECT_EQ(corvane_common::text::escape_controls(once, c.line_feeds), once) << c.in;
    }
}

// A quoted text keeps its start whole, never half a character, and says
// how much of it was left out.
TEST(Text, ClipKeepsTheStartOnACharacterBoundary) {
    const std::string euro = "\xe2\x82\xac";     // three bytes
    const std::string clef = "\xf0\x9d\x84\x9e";  // four bytes
    const struct {
        const char* name;
        std::string in;
        // Counts bytes of the input, and the note comes on top. "ab€x" has 6 bytes, and a limit of
        // 4 falls inside the three-byte sign, so the cut moves back to 2 and the note reports 4
        // bytes.
        std::size_t limit;
        std::string out;
    } cases[] = {
        {"empty", "", 0, ""},
        {"shorter", "abc", 4, "abc"},
        {"exactly the limit", "abcd", 4, "abcd"},
        {"one byte more", "abcde", 4, "abcd… (1 more bytes)"},
        {"nothing kept", "abc", 0, "… (3 more bytes)"},
        {"cut after a whole character", "ab" + euro + "x", 5, "ab" + euro + "… (1 more bytes)"},
        {"cut after its first byte", "ab" + euro + "x", 3, "ab… (4 more bytes)"},
        {"cut before its last byte", "ab" + euro + "x", 4, "ab… (4 more bytes)"},
        {"four bytes, cut before the last", "a" + clef, 4, "a… (4 more bytes)"},
        {"a character at the very start", clef + clef, 2, "… (8 more bytes)"},
        // Bytes that are no character are cut where they fall.
        {"stray continuation bytes", std::string(8, '\x80'), 5, std::string(5, '\x80') + "… (3 more bytes)"},
        {"a lone first byte", "ab\xe2", 2, "ab… (1 more bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(corvane_common::text::clip(c.in, c.limit), c.out) << c.name;
}

TEST(Text, SplitWhiteSpace) {
    // Runs of white space give no empty pieces, and the no-break space separates too, so "x" and
    // "y" come out as two.
    const auto w = corvane_common::text::split_white_space("  Driver \u3000 REG_SZ    {a}\\0001  x\u00a0y ");
    EXPECT_EQ(w, (std::vector<std::string_view>{"Driver", "REG_SZ", "{a}\\0001", "x", "y"}));
    EXPECT_TRUE(corvane_common::text::split_white_space(" \t").empty());
}
