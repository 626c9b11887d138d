// Decoding already-parsed values with the text reader's rules and texts.

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "common/json/value.hpp"

namespace {

using corvane_common::json::decode_value;
using corvane_common::json::read_unit_enum_value;
using corvane_common::json::Reader;

// A match is reported as the name's position in this array, so "on" decodes to 0 and "off" to 1,
// and error texts list the names in the same order.
constexpr std::array<std::string_view, 2> kNames = {"on", "off"};

TEST(DecodeValue, UnitEnumOfAParsedValue) {
    const struct {
        const char* json;
        const char* expected;
    } cases[] = {
        {R"("off")", "1"},
        {R"({"on":null})", "0"},
        {R"("On")", "unknown variant `On`, expected `on` or `off`"},
        {R"({"x":null})", "unknown variant `x`, expected `on` or `off`"},
        {R"({"on":5})", "invalid type: integer `5`, expected unit variant"},
        // The member count is judged before the names.
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"({"a":1,"b":2})", "invalid value: map, expected map with a single key"},
        {R"(2)", "invalid type: integer `2`, expected string or map"},
        {R"(null)", "invalid type: null, expected string or map"},
        {R"([1])", "invalid type: sequence, expected string or map"},
        {R"(1.5)", "invalid type: floating point `1.5`, expected string or map"},
    };
    for (const auto& c : cases) {
        // nlohmann parses the text first, so the Reader passed to the callback walks a finished
        // value and never sees the JSON text.
        auto got =
            decode_value(nlohmann::json::parse(c.json), [](Reader& r) { return read_unit_enum_value(r, kNames); });
        // One column serves both outcomes: a decoded index is compared as decimal text, a failure
        // by its whole message.
        EXPECT_EQ(got ? std::to_string(*got) : got.error(), c.expected) << c.json;
    }
}

TEST(DecodeValue, TextThatIsNotUtf8IsReplaced) {
    // The byte 0xff never occurs in UTF-8. The value is built from a string because nlohmann's
    // parser would refuse such text.
    nlohmann::json value = std::string("a\xff");
    auto got = decode_value(value, [](Reader& r) { return r.read_string(); });
    ASSERT_TRUE(got) << got.error();
    // EF BF BD is U+FFFD in UTF-8.
    EXPECT_EQ(*got, "a\xEF\xBF\xBD");
}

}  // namespace
