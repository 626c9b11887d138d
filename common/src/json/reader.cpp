/*
 * Parses JSON in one forward pass over a text view, without building a tree. The cursor pos_ is
 * shared by all parsing steps; objects and arrays hand control to a callback for each entry, and
 * the callback must consume exactly one value before it returns. Typed reads look at the kind
 * first, then parse the value or describe what stands there instead. A failed read leaves the
 * cursor and the nesting depth where the fault was met, so a Reader is not for further use after
 * an error.
 */
#include "common/json/reader.hpp"
#include "common/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "common/json/writer.hpp"

namespace corvane_common::json {
namespace {

// The four characters JSON allows between tokens; std::isspace would also accept form feed and
// vertical tab.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

[[nodiscard]] int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Stands in for an unpaired surrogate, which UTF-8 cannot express, where only well-formedness is
// asked for.
constexpr char32_t kReplacement = 0xFFFD;

bool is_leading_surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool is_trailing_surrogate(char32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

// Whether `s` starts with a \u escape of a trailing surrogate.
[[nodiscard]] bool starts_with_trailing_escape(std::string_view s) {
    // Six characters are the backslash, the u and four hex digits. The text is only looked at, so
    // the caller can still read the escape on its own if it does not complete a pair.
    if (s.size() < 6 || s.substr(0, 2) != "\\u") return false;
    char32_t v = 0;
    for (std::size_t i = 2; i < 6; ++i) {
        int h = hex_value(s[i]);
        if (h < 0) return false;
        v = (v << 4) | static_cast<char32_t>(h);
    }
    return is_trailing_surrogate(v);
}

// Length of the valid UTF-8 sequence of two or more bytes at the start of
// `s`, or the number of bytes up to and including the first one that makes
// it invalid, negated.
[[nodiscard]] std::ptrdiff_t utf8_sequence(std::string_view s) {
    // char may be signed, and a lead byte such as 0xE2 would then compare as negative. The text
    // must hold at least one byte.
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char lead = b(0);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 could only start overlong forms of ASCII characters, and 80 to BF only continue a
    // sequence, so neither can lead.
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        if (lead == 0xE0) lo = 0xA0;  // overlong
        if (lead == 0xED) hi = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        if (lead == 0xF0) lo = 0x90;  // overlong
        if (lead == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
        return -1;
    }
    for (std::size_t i = 1; i < len; ++i) {
        // The text ends inside the sequence, so the count covers the bytes that are there: E2 82
        // at the end gives -2.
        if (i >= s.size()) return -static_cast<std::ptrdiff_t>(i);
        unsigned char c = b(i);
        // Only the second byte can have a narrowed range; it alone decides whether a form is
        // overlong, a surrogate or too large. E0 80 therefore fails at its second byte and gives
        // -2.
        bool ok = i == 1 ? (c >= lo && c <= hi) : (c & 0xC0) == 0x80;
        if (!ok) return -static_cast<std::ptrdiff_t>(i + 1);
    }
    return static_cast<std::ptrdiff_t>(len);
}

}  // namespace

std::string Error::text() const { return fmt::format("{} at line {} column {}", message, at.line, at.column); }

std::string describe_string(std::string_view value) { return "string " + quoted(value); }

Position Reader::position_of(std::size_t index) const {
    index = std::min(index, text_.size());
    // Starts of earlier lines are not stored, so going back beyond the current one means counting
    // from the beginning again.
    if (index < counted_line_start_) {
        counted_to_ = 0;
        counted_line_ = 1;
        counted_line_start_ = 0;
    }
    // Back within the counted line, no line feed lies in between.
    std::size_t from = std::min(counted_to_, index);
    for (std::size_t i = from; i < index; ++i) {
        if (text_[i] == '\n') {
            ++counted_line_;
            counted_line_start_ = i + 1;
        }
    }
    position_work_ += index - from;
    counted_to_ = index;
    return Position{counted_line_, index - counted_line_start_};
}

// One past the next character, which gives that character a column starting at 1. At the end of
// the text there is no next character and the position stays at the end.
Position Reader::peek_position() const { return position_of(std::min(text_.size(), pos_ + 1)); }

bool Reader::skip_space() {
    while (!at_end() && is_space(peek_char())) ++pos_;
    return !at_end();
}

Status Reader::enter() {
    // The limit keeps deeply nested input from using up the call stack, since skip_value calls
    // itself once per level. The test comes before the increment, so depth_ stays below MAX_DEPTH.
    if (depth_ + 1 >= MAX_DEPTH) return std::unexpected(peek_error("recursion limit exceeded"));
    ++depth_;
    return {};
}

// Consumes space but nothing of the value. The first character alone decides, so "nul" counts as
// null here and fails later in parse_literal.
Result<Kind> Reader::peek_kind() {
    if (!skip_space()) return std::unexpected(peek_error("EOF while parsing a value"));
    switch (peek_char()) {
        case 'n': return Kind::null;
        case 't':
        case 'f': return Kind::boolean;
        case '"': return Kind::string;
        case '[': return Kind::array;
        case '{': return Kind::object;
        default:
            if (peek_char() == '-' || is_digit(peek_char())) return Kind::number;
            return std::unexpected(peek_error("expected value"));
    }
}

// Stops at the first character that differs, so the error for "nulx" points at the x. What follows
// the word is not looked at: in "nullx" the x is left for whoever reads on.
Status Reader::parse_literal(std::string_view word) {
    for (char c : word) {
        if (at_end()) return std::unexpected(peek_error("EOF while parsing a value"));
        if (peek_char() != c) return std::unexpected(peek_error("expected value"));
        ++pos_;
    }
    return {};
}

// Returns the decoded text; pos_ must be at the opening quotation mark and ends up behind the
// closing one.
Result<std::string> Reader::parse_string(Check check) {
    ++pos_;  // opening quotation mark
    std::string out;
    for (;;) {
        // Plain ASCII is collected as a run and appended in one go; the loop stops at whatever
        // needs a decision.
        std::size_t run = pos_;
        while (!at_end()) {
            unsigned char c = static_cast<unsigned char>(peek_char());
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++pos_;
        }
        out.append(text_.substr(run, pos_ - run));
        if (at_end()) return std::unexpected(error("EOF while parsing a string"));
        unsigned char c = static_cast<unsigned char>(peek_char());
        if (c == '"') {
            ++pos_;
            return out;
        }
        if (c < 0x20) {
            // Stepping over the byte first makes the reported position include it.
            ++pos_;
            return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        if (c >= 0x80) {
            std::ptrdiff_t n = utf8_sequence(text_.substr(pos_));
            if (n < 0) {
                // The negated count covers the byte that broke the sequence, so the error points
                // there and not at the lead byte.
                pos_ += static_cast<std::size_t>(-n);
                return std::unexpected(error("invalid unicode code point"));
            }
            out.append(text_.substr(pos_, static_cast<std::size_t>(n)));
            pos_ += static_cast<std::size_t>(n);
            continue;
        }
        // Escape sequence.
        ++pos_;
        if (at_end()) return std::unexpected(error("EOF while parsing a string"));
        char e = peek_char();
        ++pos_;
        switch (e) {
            case '"': out += '"'; continue;
            case '\\': out += '\\'; continue;
            case '/': out += '/'; continue;
            case 'b': out += '\b'; continue;
            case 'f': out += '\f'; continue;
            case 'n': out += '\n'; continue;
            case 'r': out += '\r'; continue;
            case 't': out += '\t'; continue;
            case 'u': break;
            default: return std::unexpected(error("invalid escape"));
        }
        auto hex4 = [&]() -> Result<char32_t> {
            char32_t v = 0;
            for (int i = 0; i < 4; ++i) {
                if (at_end()) return std::unexpected(error("EOF while parsing a string"));
                int h = hex_value(peek_char());
                ++pos_;
                if (h < 0) return std::unexpected(error("invalid escape"));
                v = (v << 4) | static_cast<char32_t>(h);
            }
            return v;
        };
        auto cp = hex4();
        if (!cp) return std::unexpected(cp.error());
        bool decodable = check == Check::decodable;
        if (is_trailing_surrogate(*cp)) {
            // A trailing surrogate without a leading one has no meaning as text. It is an error if
            // the string is to be used, and is replaced if the string is merely passed over.
            if (decodable) return std::unexpected(error("invalid unicode code point"));
            *cp = kReplacement;
        } else if (is_leading_surrogate(*cp)) {
            // A leading surrogate must be followed at once by an escaped
            // trailing one; the pair is one code point.
            std::string_view rest = text_.substr(pos_);
            bool escape_follows = rest.substr(0, 2) == "\\u";
            // Input that stops right after the escape, or after the backslash of the next one, is
            // an unfinished string, and is reported as that under either check.
            if (!escape_follows && (rest.empty() || rest == "\\"))
                return std::unexpected(peek_error("EOF while parsing a string"));
            if (!escape_follows && decodable)
                return std::unexpected(peek_error("lone leading surrogate in hex escape"));
            if (!decodable && !starts_with_trailing_escape(rest)) {
                // Unpaired: whatever follows is read on its own, faults and
                // all, and may itself lead a pair.
                text::append_utf8(out, kReplacement);
                continue;
            }
            pos_ += 2;
            auto low = hex4();
            if (!low) return std::unexpected(low.error());
            if (!is_trailing_surrogate(*low)) return std::unexpected(error("lone leading surrogate in hex escape"));
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
        }
        text::append_utf8(out, *cp);
    }
}

// Checks the grammar and keeps the number as text, leaving the conversion to the caller's type.
// "-12" gives negative, integral and magnitude 12. "1.0" and "1e3" are not integral, whatever
// their value, so the integer reads refuse them. pos_ must be at a minus sign or a digit.
Result<Reader::Number> Reader::parse_number() {
    Number n;
    std::size_t start = pos_;
    // JSON wants at least one digit in each part, so "-", "1." and "1e" all fail here or just
    // before.
    auto digits_required = [&]() -> Status {
        if (at_end()) return std::unexpected(peek_error("EOF while parsing a value"));
        if (!is_digit(peek_char())) return std::unexpected(peek_error("invalid number"));
        while (!at_end() && is_digit(peek_char())) ++pos_;
        return {};
    };
    if (peek_char() == '-') {
        n.negative = true;
        ++pos_;
    }
    if (at_end()) return std::unexpected(peek_error("EOF while parsing a value"));
    // A leading zero must stand alone in the integer part: "0.5" is valid and "012" is not.
    if (peek_char() == '0') {
        ++pos_;
        if (!at_end() && is_digit(peek_char())) return std::unexpected(peek_error("invalid number"));
    } else if (auto s = digits_required(); !s) {
        return std::unexpected(s.error());
    }
    std::size_t int_end = pos_;
    n.integral = true;
    if (!at_end() && peek_char() == '.') {
        ++pos_;
        n.integral = false;
        if (auto s = digits_required(); !s) return std::unexpected(s.error());
    }
    if (!at_end() && (peek_char() == 'e' || peek_char() == 'E')) {
        ++pos_;
        n.integral = false;
        if (!at_end() && (peek_char() == '+' || peek_char() == '-')) ++pos_;
        if (auto s = digits_required(); !s) return std::unexpected(s.error());
    }
    n.text = text_.substr(start, pos_ - start);
    // from_chars accepts no sign for an unsigned type, so the minus is left out. An integer above
    // the range of uint64_t, such as 18446744073709551616, is still valid JSON; its magnitude
    // stays unset and the typed reads report it as out of range.
    if (n.integral) {
        std::size_t digits_start = start + (n.negative ? 1 : 0);
        uint64_t v = 0;
        auto [ptr, ec] = std::from_chars(text_.data() + digits_start, text_.data() + int_end, v);
        if (ec == std::errc()) n.magnitude = v;
    }
    return n;
}

std::string Reader::describe_number(const Number& n) const {
    if (n.integral) return fmt::format("integer `{}`", n.text);
    double d = 0;
    auto [ptr, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), d);
    // A number too large for a double is shown as it was written.
    if (ec != std::errc()) return fmt::format("floating point `{}`", n.text);
    std::string shown = fmt::format("{}", d);
    // A whole value prints without a point, so ".0" is added to tell it from an integer: 1e3 is
    // shown as 1000.0. Output with a point or an exponent stays as it is.
    if (shown.find_first_not_of("-0123456789") == std::string::npos) shown += ".0";
    return fmt::format("floating point `{}`", shown);
}

// Builds the type error for the value that comes next. Simple values are parsed so that they can
// be quoted and the position lies behind them; for objects and arrays it is the opening bracket,
// and their contents are not read. If the value is itself malformed, that fault is returned
// instead.
Error Reader::unexpected(std::string_view expected) {
    auto invalid = [&](std::string_view found, Position at) {
        return Error{fmt::format("invalid type: {}, expected {}", found, expected), at};
    };
    auto kind = peek_kind();
    if (!kind) return kind.error();
    switch (*kind) {
        case Kind::object: return invalid("map", peek_position());
        case Kind::array: return invalid("sequence", peek_position());
        case Kind::string: {
            auto s = parse_string();
            if (!s) return s.error();
            return invalid(describe_string(*s), position());
        }
        case Kind::number: {
            auto n = parse_number();
            if (!n) return n.error();
            return invalid(describe_number(*n), position());
        }
        case Kind::null: {
            if (auto s = parse_literal("null"); !s) return s.error();
            return invalid("null", position());
        }
        case Kind::boolean: {
            bool value = peek_char() == 't';
            if (auto s = parse_literal(value ? "true" : "false"); !s) return s.error();
            return invalid(value ? "boolean `true`" : "boolean `false`", position());
        }
    }
    return invalid("value", position());
}

// Keys are checked for form only, so an unpaired surrogate in one is replaced rather than refused.
// Such a key normally matches no field and is ignored with its value.
Status Reader::read_object(std::string_view expected, const MemberFn& on_member) {
    return read_members(expected, on_member, Check::well_formed);
}

Status Reader::read_members(std::string_view expected, const MemberFn& on_member, Check keys) {
    auto kind = peek_kind();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != Kind::object) return std::unexpected(unexpected(expected));
    // Done before the bracket is consumed, so a recursion error points at it. Each successful
    // return below has a matching leave.
    if (auto s = enter(); !s) return s;
    ++pos_;
    if (!skip_space()) return std::unexpected(peek_error("EOF while parsing an object"));
    if (peek_char() == '}') {
        ++pos_;
        leave();
        return {};
    }
    for (;;) {
        if (peek_char() != '"') return std::unexpected(peek_error("key must be a string"));
        auto key = parse_string(keys);
        if (!key) return std::unexpected(key.error());
        // Remembered because an error about the key may be raised after the cursor has moved. An
        // object nested in the value overwrites it, so on_member must ask for it before reading
        // the value.
        key_end_ = position();
        if (!skip_space()) return std::unexpected(peek_error("EOF while parsing an object"));
        if (peek_char() != ':') return std::unexpected(peek_error("expected `:`"));
        ++pos_;
        // The key is gone after this iteration, so a callback that wants to keep it has to copy
        // it.
        if (auto s = on_member(*key); !s) return s;
        if (!skip_space()) return std::unexpected(peek_error("EOF while parsing an object"));
        if (peek_char() == '}') {
            ++pos_;
            leave();
            return {};
        }
        if (peek_char() != ',') return std::unexpected(peek_error("expected `,` or `}`"));
        ++pos_;
        if (!skip_space()) return std::unexpected(peek_error("EOF while parsing an object"));
        // Without this test the next round would complain about the key and hide the real cause,
        // the comma.
        if (peek_char() == '}') return std::unexpected(peek_error("trailing comma"));
    }
}

Status Reader::read_array(std::string_view expected, const ElementFn& on_element) {
    auto kind = peek_kind();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != Kind::array) return std::unexpected(unexpected(expected));
    if (auto s = enter(); !s) return s;
    ++pos_;
    if (!skip_space()) return std::unexpected(peek_error("EOF while parsing a list"));
    if (peek_char() == ']') {
        ++pos_;
        leave();
        return {};
    }
    for (std::size_t index = 0;; ++index) {
        // The callback is also what rejects a missing element: for "[,]" its read finds the comma
        // and reports that a value was expected.
        if (auto s = on_element(index); !s) return s;
        if (!skip_space()) return std::unexpected(peek_error("EOF while parsing a list"));
        if (peek_char() == ']') {
            ++pos_;
            leave();
            return {};
        }
        if (peek_char() != ',') return std::unexpected(peek_error("expected `,` or `]`"));
        ++pos_;
        if (!skip_space()) return std::unexpected(peek_error("EOF while parsing a list"));
        if (peek_char() == ']') return std::unexpected(peek_error("trailing comma"));
    }
}

Result<std::string> Reader::read_string(std::string_view expected) {
    auto kind = peek_kind();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != Kind::string) return std::unexpected(unexpected(expected));
    return parse_string();
}

Result<bool> Reader::read_bool(std::string_view expected) {
    auto kind = peek_kind();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != Kind::boolean) return std::unexpected(unexpected(expected));
    bool value = peek_char() == 't';
    if (auto s = parse_literal(value ? "true" : "false"); !s) return std::unexpected(s.error());
    return value;
}

// Tells two faults apart: for a u16, 1.5 is an invalid type, while 70000 and -1 are invalid
// values.
template <class T>
Result<T> Reader::read_unsigned(std::string_view expected, uint64_t max) {
    auto kind = peek_kind();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != Kind::number) return std::unexpected(unexpected(expected));
    auto n = parse_number();
    if (!n) return std::unexpected(n.error());
    if (!n->integral)
        return std::unexpected(error(fmt::format("invalid type: {}, expected {}", describe_number(*n), expected)));
    // "-0" is zero, not a negative number.
    bool in_range = n->magnitude && *n->magnitude <= max && (!n->negative || *n->magnitude == 0);
    if (!in_range)
        return std::unexpected(error(fmt::format("invalid value: {}, expected {}", describe_number(*n), expected)));
    // The range test has shown that the magnitude is set and fits T, so the cast loses nothing.
    return static_cast<T>(*n->magnitude);
}

Result<uint16_t> Reader::read_u16() { return read_unsigned<uint16_t>("u16", std::numeric_limits<uint16_t>::max()); }
Result<uint32_t> Reader::read_u32() { return read_unsigned<uint32_t>("u32", std::numeric_limits<uint32_t>::max()); }
Result<uint64_t> Reader::read_u64() { return read_unsigned<uint64_t>("u64", std::numeric_limits<uint64_t>::max()); }

Result<int64_t> Reader::read_i64() {
    auto kind = peek_kind();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != Kind::number) return std::unexpected(unexpected("i64"));
    auto n = parse_number();
    if (!n) return std::unexpected(n.error());
    if (!n->integral) return std::unexpected(error(fmt::format("invalid type: {}, expected i64", describe_number(*n))));
    // The negative side reaches one further than the positive: -9223372036854775808 has the
    // magnitude max_positive + 1 and is accepted, while the same digits without the minus are
    // refused.
    constexpr uint64_t max_positive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (n->magnitude && !n->negative && *n->magnitude <= max_positive) return static_cast<int64_t>(*n->magnitude);
    if (n->magnitude && n->negative && *n->magnitude <= max_positive + 1)
        return static_cast<int64_t>(0 - *n->magnitude);  // two's complement wrap gives the negative value
    return std::unexpected(error(fmt::format("invalid value: {}, expected i64", describe_number(*n))));
}

// Integers are accepted as well, since the text is converted again as a double. A number such as
// 1e400 is valid JSON but has no finite double and is refused.
Result<double> Reader::read_f64() {
    auto kind = peek_kind();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != Kind::number) return std::unexpected(unexpected("f64"));
    auto n = parse_number();
    if (!n) return std::unexpected(n.error());
    double d = 0;
    auto [ptr, ec] = std::from_chars(n->text.data(), n->text.data() + n->text.size(), d);
    if (ec != std::errc()) return std::unexpected(error("number out of range"));
    return d;
}

// One element that is not a string fails the whole list, and the strings read before it are
// dropped.
Result<std::vector<std::string>> Reader::read_string_list() {
    std::vector<std::string> out;
    auto s = read_array("a sequence", [&](std::size_t) -> Status {
        auto item = read_string();
        if (!item) return std::unexpected(item.error());
        out.push_back(std::move(*item));
        return {};
    });
    if (!s) return std::unexpected(s.error());
    return out;
}

// The result tells whether a null was there, not whether reading worked. On false only space has
// been consumed, and the caller goes on to read the actual value.
Result<bool> Reader::read_null() {
    auto kind = peek_kind();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != Kind::null) return false;
    if (auto s = parse_literal("null"); !s) return std::unexpected(s.error());
    return true;
}

// Runs the same parsers as the typed reads and drops the result, so skipped input meets the same
// grammar and depth limit. The check is passed on to nested values and to keys, which read_object
// itself does not test so strictly.
Status Reader::skip_value(Check check) {
    auto kind = peek_kind();
    if (!kind) return std::unexpected(kind.error());
    switch (*kind) {
        case Kind::object:
            // The kind is already known, so the empty expectation never gets into a message.
            return read_members(
                "", [this, check](std::string_view) { return skip_value(check); }, check);
        case Kind::array: return read_array("", [this, check](std::size_t) { return skip_value(check); });
        case Kind::string: {
            auto s = parse_string(check);
            if (!s) return std::unexpected(s.error());
            return {};
        }
        case Kind::number: {
            auto n = parse_number();
            if (!n) return std::unexpected(n.error());
            return {};
        }
        case Kind::null: return parse_literal("null");
        case Kind::boolean: return parse_literal(peek_char() == 't' ? "true" : "false");
    }
    return {};
}

Result<std::string_view> Reader::capture_value(Check check) {
    static_cast<void>(skip_space());  // skip_value reports an end of input itself
    // Taken after the space, so the piece starts at the value's first character and ends with its
    // last: from " 12 ," it is "12". The result is a view and lasts only as long as the text being
    // read.
    std::size_t start = pos_;
    if (auto s = skip_value(check); !s) return std::unexpected(s.error());
    return text_.substr(start, pos_ - start);
}

// Called after the outermost value: only space may follow, so "{} x" fails at the x.
Status Reader::finish() {
    if (skip_space()) return std::unexpected(peek_error("trailing characters"));
    return {};
}

}  // namespace corvane_common::json
