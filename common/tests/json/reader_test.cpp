// The shared strict reader: syntax faults, string decoding, number ranges
// and the descriptions of found values.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>

#include "common/json/decode.hpp"

namespace {

using corvane_common::json::Check;

// Full error text of reading `text` as one document of any shape, or "ok".
std::string skim(std::string_view text, Check check = Check::decodable) {
    // Goes through read_document rather than a bare Reader, so text after the value is a fault
    // too. `check` sets how strictly strings are treated; the default also demands that their
    // escapes can be decoded.
    auto done =
        corvane_common::json::read_document(text, [&](corvane_common::json::Reader& r) { return r.skip_value(check); });
    return done ? "ok" : done.error().text();
}

TEST(Reader, SyntaxFaults) {
    const struct {
        std::string text;
        const char* expected;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{5:1}", "key must be a string at line 1 column 2"},
        {"{,}", "key must be a string at line 1 column 2"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[1,", "EOF while parsing a list at line 1 column 3"},
        {"[,1]", "expected value at line 1 column 2"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"+1", "expected value at line 1 column 1"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"trUe", "expected value at line 1 column 3"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\\x\"", "invalid escape at line 1 column 4"},
        {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
        {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xE2\x82\"", "invalid unicode code point at line 1 column 4"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"[\n  1,\n  x]", "expected value at line 3 column 3"},
        {"{\"a\":[1,{\"b\":[true,false,null,\"\\u00e9\\ud83d\\ude00\\/\",-0.5e-3]}]}  \n", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(skim(c.text), c.expected) << c.text;
}

// A value that is only skipped need only follow the grammar, which admits
// unpaired surrogate escapes; what follows one is still read on its own.
TEST(Reader, SkippedStringsNeedOnlyBeWellFormed) {
    const struct {
        std::string text;
        const char* decodable;
        const char* well_formed;
    } cases[] = {
        {R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 8", "ok"},
        {R"("\udc00x")", "invalid unicode code point at line 1 column 7", "ok"},
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13", "ok"},
        {R"("\ud800\ud83d\ude00")", "lone leading surrogate in hex escape at line 1 column 13", "ok"},
        {R"({"\udbff":["\ud800"]})", "lone leading surrogate in hex escape at line 1 column 9", "ok"},
        {R"("\ud800\u12g4")", "invalid escape at line 1 column 12", "invalid escape at line 1 column 12"},
        {R"("\ud800\x")", "lone leading surrogate in hex escape at line 1 column 8",
         "invalid escape at line 1 column 9"},
        {R"("\ud800\)", "EOF while parsing a string at line 1 column 8",
         "EOF while parsing a string at line 1 column 8"},
        {R"("\ud800)", "EOF while parsing a string at line 1 column 7",
         "EOF while parsing a string at line 1 column 7"},
        {"\"\\ud800\xFF\"", "lone leading surrogate in hex escape at line 1 column 8",
         "invalid unicode code point at line 1 column 8"},
    };
    // Both checks run on the same text, so a change that loosens one or tightens the other shows
    // up in its own column.
    for (const auto& c : cases) {
        EXPECT_EQ(skim(c.text), c.decodable) << c.text;
        EXPECT_EQ(skim(c.text, Check::well_formed), c.well_formed) << c.text;
    }
}

TEST(Reader, DepthLimit) {
    // Repeats `open`, puts `inner` in the middle and closes as often, giving balanced text of
    // exactly `n` levels. A refusal can then come from the depth alone and not from a missing
    // bracket.
    auto nest = [](std::size_t n, std::string open, std::string close, std::string inner) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += open;
        s += inner;
        for (std::size_t i = 0; i < n; ++i) s += close;
        return s;
    };
    // An empty array needs no content, so `inner` is empty here; the object rows below need a
    // value after the colon and pass `1`.
    EXPECT_EQ(skim(nest(127, "[", "]", "")), "ok");
    // 127 levels are accepted and the 128th is refused at its own opening bracket, hence column
    // 128.
    EXPECT_EQ(skim(nest(128, "[", "]", "")), "recursion limit exceeded at line 1 column 128");
    EXPECT_EQ(skim(nest(127, "{\"a\":", "}", "1")), "ok");
    // Objects count towards the limit just as arrays do. Each opening takes five characters, so
    // the 128th brace is at 127 * 5 + 1 = 636.
    EXPECT_EQ(skim(nest(128, "{\"a\":", "}", "1")), "recursion limit exceeded at line 1 column 636");
    // Far past the limit: refused at the same point, the stack untouched.
    EXPECT_EQ(skim(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 128");
}

TEST(Reader, StringsDecoded) {
    const struct {
        const char* text;
        std::string value;
    } cases[] = {
        {R"("")", ""},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0000\u00e9\u20AC")", std::string("\0", 1) + "\xC3\xA9\xE2\x82\xAC"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {"\"\xF0\x9F\x98\x80 \x7f\"", "\xF0\x9F\x98\x80 \x7f"},
    };
    for (const auto& c : cases) {
        corvane_common::json::Reader r(c.text);
        auto s = r.read_string();
        // Asserted before the value is used, as dereferencing a failed result is undefined.
        ASSERT_TRUE(s.has_value()) << s.error().text();
        EXPECT_EQ(*s, c.value);
    }
}

TEST(Reader, NumbersAndFoundValues) {
    // The value read as text, or the full error text.
    auto shown = [](auto result, auto format) -> std::string {
        return result ? format(*result) : result.error().text();
    };
    // One formatter serves integers, doubles and booleans: fmt writes the shortest form that reads
    // back, so the double 7 appears as `7`, and a bool appears as a word.
    auto num = [](auto v) { return fmt::format("{}", v); };
    // Capturing by copy puts `shown` and `num` inside each lambda, which can then be stored in the
    // table as a std::function whatever type it reads.
    auto u16 = [=](corvane_common::json::Reader& r) { return shown(r.read_u16(), num); };
    auto u64 = [=](corvane_common::json::Reader& r) { return shown(r.read_u64(), num); };
    auto i64 = [=](corvane_common::json::Reader& r) { return shown(r.read_i64(), num); };
    auto f64 = [=](corvane_common::json::Reader& r) { return shown(r.read_f64(), num); };
    auto str = [=](corvane_common::json::Reader& r) { return shown(r.read_string(), [](std::string v) { return v; }); };
    auto flag = [=](corvane_common::json::Reader& r) { return shown(r.read_bool(), num); };
    using Read = std::function<std::string(corvane_common::json::Reader&)>;
    // A scalar of the wrong type or range is reported at its last character, a sequence or map at
    // its opening bracket. Integers beyond 64 bits are still shown with all their digits. A number
    // with a fraction or exponent counts as floating point even if it is whole, so u16 refuses
    // 4.43e2 and shows it as 443.0; 1e400 is too large for a double and is shown as written. In
    // the other direction f64 accepts a plain 7. A found string is shown with its escapes put
    // back.
    const struct {
        Read read;
        const char* text;
        const char* expected;
    } cases[] = {
        {u16, "65535", "65535"},
        {u16, "-0", "0"},
        {u16, "65536", "invalid value: integer `65536`, expected u16 at line 1 column 5"},
        {u16, "99999999999999999999",
         "invalid value: integer `99999999999999999999`, expected u16 at line 1 column 20"},
        {u16, "4.43e2", "invalid type: floating point `443.0`, expected u16 at line 1 column 6"},
        {u16, "1e400", "invalid type: floating point `1e400`, expected u16 at line 1 column 5"},
        {u16, "true", "invalid type: boolean `true`, expected u16 at line 1 column 4"},
        {u16, "null", "invalid type: null, expected u16 at line 1 column 4"},
        {u16, "[1]", "invalid type: sequence, expected u16 at line 1 column 1"},
        {u16, " {\"a\":1}", "invalid type: map, expected u16 at line 1 column 2"},
        {u16, "\"a\\\"b\\n\"", "invalid type: string \"a\\\"b\\n\", expected u16 at line 1 column 8"},
        {u16, "\"unterminated", "EOF while parsing a string at line 1 column 13"},
        {u64, "18446744073709551615", "18446744073709551615"},
        {u64, "18446744073709551616",
         "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 20"},
        {i64, "-9223372036854775808", "-9223372036854775808"},
        {i64, "9223372036854775807", "9223372036854775807"},
        {i64, "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
        {i64, "-9223372036854775809",
         "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 20"},
        {f64, "-2.5e-3", "-0.0025"},
        {f64, "7", "7"},
        {f64, "\"7\"", "invalid type: string \"7\", expected f64 at line 1 column 3"},
        {str, "5", "invalid type: integer `5`, expected a string at line 1 column 1"},
        {str, "-1.5", "invalid type: floating point `-1.5`, expected a string at line 1 column 4"},
        {flag, "false", "false"},
        {flag, "0", "invalid type: integer `0`, expected a boolean at line 1 column 1"},
    };
    for (const auto& c : cases) {
        // A fresh reader for each row, used without read_document, so what is tested is the single
        // read and not the check for trailing text.
        corvane_common::json::Reader r(c.text);
        EXPECT_EQ(c.read(r), c.expected) << c.text;
    }
}

}  // namespace
