// Record decoding helpers and the compact writer, on a small record that has
// one field of each presence.

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>

#include "common/json/decode.hpp"
#include "common/json/writer.hpp"

namespace {

// Target record for the decoding tests. The table rows fill it by aggregate initialization, so
// reordering its members changes what `Sample{"a", 1, {}, {}}` means.
struct Sample {
    std::string name;
    // Sixteen bits wide, which is why messages about this field say `expected u16` and why -4 is
    // out of range.
    uint16_t port = 0;
    std::optional<std::string> note;  // nullable
    std::vector<std::string> tags;    // defaulted
    bool operator==(const Sample&) const = default;
};

// Lets GoogleTest print a readable record or error when a comparison fails. It is found by
// argument-dependent lookup, because Sample, a template argument of the expected, lives in this
// namespace; moving it elsewhere would lose the overload.
void PrintTo(const std::expected<Sample, std::string>& v, std::ostream* os) {
    if (v)
        *os << "Sample{" << v->name << ", " << v->port << ", " << v->note.value_or("<none>") << ", " << v->tags.size()
            << " tags}";
    else
        *os << v.error();
}

std::expected<Sample, std::string> decode(
    std::string_view text, corvane_common::json::Forms forms = corvane_common::json::Forms::object_or_array) {
    // The field descriptions below write into this object, so it is declared before them and
    // outlives the read.
    Sample s;
    // Array order matters here: in positional form the first element goes to `name`, the second to
    // `port`, then `note` and `tags`. The helper chosen for each entry decides what happens when
    // the value is absent or null.
    corvane_common::json::Field fields[] = {
        corvane_common::json::required("name", s.name), corvane_common::json::required("port", s.port),
        corvane_common::json::nullable("note", s.note), corvane_common::json::defaulted("tags", s.tags)};
    // The result carries success or an error, while the values themselves arrive in `s` through
    // the fields. read_document also requires that nothing but white space follows the record.
    auto done = corvane_common::json::read_document(text, [&](corvane_common::json::Reader& r) {
        return corvane_common::json::read_struct(r, "struct Sample", fields, forms);
    });
    // On failure a partly filled `s` is dropped, and the caller gets the message with its line and
    // column.
    if (!done) return std::unexpected(done.error().text());
    return s;
}

TEST(ReadStruct, ObjectAndPositionalForms) {
    using Outcome = std::expected<Sample, std::string>;
    // The declared return type makes this an Outcome rather than a bare std::unexpected, so it
    // fits the table cells and compares directly with what decode returns.
    auto refused = [](std::string t) -> Outcome { return std::unexpected(t); };
    // Null is fine for `note` but not for `tags`, whose default covers absence alone. In
    // positional form `note` must be present, if only as null, so two elements are too few and
    // three suffice. The unknown `other` may repeat, whereas a second `name` is refused at column
    // 18, the end of that key. Unpaired surrogates pass in skipped names and values but not in
    // `name`. Surplus elements are read to the end before the refusal, which gives the total count
    // at the closing bracket.
    const struct {
        const char* text;
        Outcome expected;
    } cases[] = {
        {R"({"port":1,"name":"a"})", Sample{"a", 1, {}, {}}},
        {R"({"name":"a","port":1,"note":null,"tags":["x"],"other":{"deep":[1]},"other":2})", Sample{"a", 1, {}, {"x"}}},
        {R"({"name":"a","port":1,"note":"n"})", Sample{"a", 1, "n", {}}},
        {R"({"port":1})", refused("missing field `name` at line 1 column 10")},
        {R"({"name":"a","name":"b","port":1})", refused("duplicate field `name` at line 1 column 18")},
        {R"({"name":"a","port":1,"tags":null})",
         refused("invalid type: null, expected a sequence at line 1 column 32")},
        {R"({"name":"a","\ud800x":"\udc00","port":1,"other":["\ud800"]})", Sample{"a", 1, {}, {}}},
        {R"({"name":"\ud800","port":1})", refused("lone leading surrogate in hex escape at line 1 column 16")},
        {R"(5)", refused("invalid type: integer `5`, expected struct Sample at line 1 column 1")},
        {R"(["a",1,null])", Sample{"a", 1, {}, {}}},
        {R"(["a",1,"n",["t"]])", Sample{"a", 1, "n", {"t"}}},
        {R"(["a",1])", refused("invalid length 2, expected struct Sample with 4 elements at line 1 column 7")},
        {R"([])", refused("invalid length 0, expected struct Sample with 4 elements at line 1 column 2")},
        {R"(["a",1,null,[],5])", refused("invalid length 5, expected fewer elements in array at line 1 column 17")},
        {R"(["a",1,null,[],"\ud800"])",
         refused("invalid length 5, expected fewer elements in array at line 1 column 24")},
        {R"(["a","1"])", refused(R"(invalid type: string "1", expected u16 at line 1 column 8)")},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.text), c.expected) << c.text;
    // With the positional form switched off, the same text that decoded above is refused at its
    // opening bracket, before an element is read.
    EXPECT_EQ(decode(R"(["a",1,null])", corvane_common::json::Forms::object_only),
              refused("invalid type: sequence, expected struct Sample at line 1 column 1"));
}

// Covers the path where members were gathered earlier and the fields are filled from their raw
// texts. The original place of each value is gone by then, so errors carry the position passed in.
TEST(ReadStruct, CollectedMembersReportAtTheGivenPosition) {
    Sample s;
    corvane_common::json::Field fields[] = {
        corvane_common::json::required("name", s.name), corvane_common::json::required("port", s.port),
        corvane_common::json::nullable("note", s.note), corvane_common::json::defaulted("tags", s.tags)};
    const corvane_common::json::Position at{3, 9};
    // Values are unparsed JSON, so a string keeps its quotes. The order differs from that of the
    // fields, and `zzz` must be ignored.
    std::vector<corvane_common::json::Member> members = {{"port", "7"}, {"zzz", "[1,2]"}, {"name", "\"n\""}};
    ASSERT_TRUE(corvane_common::json::match_members(fields, members, at).has_value());
    // The extra parentheses keep the macro from splitting its argument at the commas inside the
    // braces.
    EXPECT_EQ(s, (Sample{"n", 7, {}, {}}));

    members.push_back({"port", "8"});
    EXPECT_EQ(corvane_common::json::match_members(fields, members, at).error().text(),
              "duplicate field `port` at line 3 column 9");
    // The same fields have already taken a `port` twice over, yet the complaint is about the value
    // and not a duplicate, so each call counts members afresh. The bad value is also reported
    // ahead of the missing `name`.
    std::vector<corvane_common::json::Member> wrong = {{"port", "-4"}};
    EXPECT_EQ(corvane_common::json::match_members(fields, wrong, at).error().text(),
              "invalid value: integer `-4`, expected u16 at line 3 column 9");
    // One element fills `name` and leaves `port` without a value, so the length is refused with
    // the count found, 1, against the 4 fields.
    std::vector<std::string_view> elements = {"\"n\""};
    EXPECT_EQ(corvane_common::json::match_elements(fields, elements, "struct Sample", at).error().text(),
              "invalid length 1, expected struct Sample with 4 elements at line 3 column 9");
}

TEST(ReadUnitEnum, NameOrSingleNullMember) {
    // The result of a read is an index into this array: `off` gives 0, `exclude` 1 and `include`
    // 2. Reordering the names changes both the numbers and the list in the error message.
    constexpr std::array<std::string_view, 3> names = {"off", "exclude", "include"};
    // A name may stand alone or as the key of an object whose one value is null. Matching is
    // case-sensitive. A second key is refused as soon as it has been read, at column 21, and an
    // empty object at its closing brace. An unpaired surrogate in the key does not fail as a
    // string; it appears as U+FFFD in the unknown-variant message.
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {R"("include")", "2"},
        {R"({"exclude":null})", "1"},
        {R"( { "off" : null } )", "0"},
        {R"("Off")", "unknown variant `Off`, expected one of `off`, `exclude`, `include` at line 1 column 5"},
        {R"({"on":null})", "unknown variant `on`, expected one of `off`, `exclude`, `include` at line 1 column 5"},
        {R"({"\ud800":null})",
         "unknown variant `\xEF\xBF\xBD`, expected one of `off`, `exclude`, `include` at line 1 column 9"},
        {R"({"off":1})", "invalid type: integer `1`, expected unit variant at line 1 column 8"},
        {R"({})", "invalid value: map, expected map with a single key at line 1 column 2"},
        {R"({"off":null,"exclude":null})", "invalid value: map, expected map with a single key at line 1 column 21"},
        {R"(2)", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto got = corvane_common::json::read_document(
            c.text, [&](corvane_common::json::Reader& r) { return corvane_common::json::read_unit_enum(r, names); });
        // Index and error are both turned into text, so one column of the table serves for either
        // outcome.
        EXPECT_EQ(got ? std::to_string(*got) : got.error().text(), c.expected) << c.text;
    }
}

TEST(Writer, CompactWithSeparators) {
    corvane_common::json::Writer w;
    // The writer places commas and colons itself, also after nested containers have closed. After
    // key() the next value or container belongs to that key, here the array of `c`. An empty
    // optional is written as null and its member is kept.
    w.begin_object()
        .member("a", 1)
        .member("b", std::vector<std::string>{})
        .key("c")
        .begin_array()
        .value(-5)
        .begin_object()
        .end_object()
        .null()
        .value(std::optional<std::string>{"x/y"})
        .end_array()
        .member("d", std::optional<uint64_t>{})
        .member("e", false)
        .end_object();
    EXPECT_EQ(w.text(), R"({"a":1,"b":[],"c":[-5,{},null,"x/y"],"d":null,"e":false})");
    EXPECT_EQ(corvane_common::json::quoted("\"\\\x1f\x7f"), "\"\\\"\\\\\\u001f\x7f\"");
}

// What the writer's callers rely on of its strings, whatever runs of plain
// text it copies whole.
TEST(Writer, StringsEscapeWhatJsonRequiresAndReplaceInvalidUtf8) {
    // The row with the zero byte gives its length, since a view made from a plain literal would
    // end at that byte and be empty. Valid UTF-8 is copied unchanged. A stray 0xff becomes one
    // U+FFFD, and so does the cut-off pair e2 82, but the encoded surrogate ed a0 80 becomes
    // three, one for each byte.
    const struct {
        std::string_view text;
        std::string_view written;
    } cases[] = {
        {"", R"("")"},
        {"plain text / and \x7f", "\"plain text / and \x7f\""},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"caf\xc3\xa9 \xe2\x80\xa8", "\"caf\xc3\xa9 \xe2\x80\xa8\""},
        {"a\xff!", "\"a\xef\xbf\xbd!\""},
        {"\"\xe2\x82\n", "\"\\\"\xef\xbf\xbd\\n\""},
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) EXPECT_EQ(corvane_common::json::quoted(c.text), c.written) << c.text;
}

// Whole numbers keep a `.0`, so a reader still sees a floating point value. Large ones change form
// between 1e15, written out in full, and 1e16; small ones are written out at 1e-5 and take an
// exponent at 1e-7. The sign of negative zero is kept. JSON has no spelling for NaN or infinity,
// so these become null.
TEST(Writer, DoublesInTheirShortestFormWithAFractionOrAnExponentAndNonFiniteAsNull) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {1.0, "1.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.25, "0.25"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {123.456, "123.456"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1e21, "1e21"},
        {1.5e300, "1.5e300"},
        {1e-5, "0.00001"},
        {1e-7, "1e-7"},
        {-1.25e-7, "-1.25e-7"},
        {0.30000000000000004, "0.30000000000000004"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        corvane_common::json::Writer w;
        // The empty optional after the value shows that the separator is still placed after a
        // number or a null: 1.0 gives `[1.0,null]`.
        w.begin_array().value(c.value).value(std::optional<double>{}).end_array();
        EXPECT_EQ(w.text(), std::string("[") + c.text + ",null]") << c.text;
    }
}

}  // namespace
