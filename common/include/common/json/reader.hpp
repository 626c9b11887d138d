#pragma once
// A strict, pull-style JSON (RFC 8259) reader over one text. Every record
// decoder of both programs reads through it so that faults are reported in
// one vocabulary: "{message} at line {L} column {C}". Nothing is repaired:
// the first fault in text order ends the decoding.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_common::json {

// Arrays and objects nested this deep are refused; the outermost value
// counts as depth 1. Bounds the stack for hostile input.
inline constexpr std::size_t MAX_DEPTH = 128;

// Lines from 1; the column is the byte count on that line up to and
// including the byte at which the fault was noticed (0 before any byte).
struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
    bool operator==(const Position&) const = default;
};

struct Error {
    std::string message;
    Position at;

    // "{message} at line {L} column {C}"
    [[nodiscard]] std::string text() const;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

enum class Kind { null, boolean, number, string, array, object };

// How much a string that is not read as text must satisfy. The grammar
// admits an escaped surrogate without its partner; only turning the string
// into UTF-8 text has to refuse one.
enum class Check {
    decodable,    // as read_string would decode it
    well_formed,  // the grammar only
};

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Called once per member, after the key and its colon; must consume the
    // member's value (read it or skip it).
    using MemberFn = std::function<Status(std::string_view key)>;
    // Called once per element with its index; must consume the element.
    using ElementFn = std::function<Status(std::size_t index)>;

    // Kind of the next value, white space skipped; nothing consumed.
    [[nodiscard]] Result<Kind> peek_kind();

    // `expected` is the caller's vocabulary for the invalid-type text
    // ("struct ServiceRequest", "u16", ...). Keys are only compared with
    // names, so they are checked as well-formed: an unpaired surrogate in
    // one stands as U+FFFD and matches no name.
    [[nodiscard]] Status read_object(std::string_view expected, const MemberFn& on_member);
    [[nodiscard]] Status read_array(std::string_view expected, const ElementFn& on_element);

    [[nodiscard]] Result<std::string> read_string(std::string_view expected = "a string");
    [[nodiscard]] Result<bool> read_bool(std::string_view expected = "a boolean");
    [[nodiscard]] Result<uint16_t> read_u16();
    [[nodiscard]] Result<uint32_t> read_u32();
    [[nodiscard]] Result<uint64_t> read_u64();
    [[nodiscard]] Result<int64_t> read_i64();
    [[nodiscard]] Result<double> read_f64();
    [[nodiscard]] Result<std::vector<std::string>> read_string_list();

    // Consumes a null if one comes next; true when it did.
    [[nodiscard]] Result<bool> read_null();
    // Reads and drops one value (depth limit included); its strings, keys
    // too, are held to `check`.
    [[nodiscard]] Status skip_value(Check check = Check::decodable);
    // Like skip_value, but gives the value's exact text, for decoders that
    // must see a whole record before they can interpret its members.
    [[nodiscard]] Result<std::string_view> capture_value(Check check = Check::decodable);

    // Bytes stepped over so far to turn offsets into lines and columns.
    // Every key asks for its position, so this is what a payload of many
    // members would make quadratic; tests bound it.
    [[nodiscard]] std::size_t position_work() const { return position_work_; }

    // Only white space may follow the document.
    [[nodiscard]] Status finish();

    // The last byte consumed; the next byte (where a syntax fault is seen).
    [[nodiscard]] Position position() const { return position_of(pos_); }
    [[nodiscard]] Position peek_position() const;
    // End of the key of the member being read (duplicates are named there).
    [[nodiscard]] Position key_position() const { return key_end_; }

    [[nodiscard]] Error error(std::string message) const { return {std::move(message), position()}; }
    [[nodiscard]] Error error_at(Position at, std::string message) const { return {std::move(message), at}; }
    // "invalid type: {found}, expected {expected}", describing (and, for
    // scalars, consuming) the value that comes next.
    [[nodiscard]] Error unexpected(std::string_view expected);

private:
    struct Number {
        std::string_view text;
        bool integral = false;  // no fraction, no exponent
        bool negative = false;
        std::optional<uint64_t> magnitude;  // integral and within u64
    };

    [[nodiscard]] Position position_of(std::size_t index) const;
    [[nodiscard]] Error peek_error(std::string message) const { return {std::move(message), peek_position()}; }
    [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }
    [[nodiscard]] char peek_char() const { return text_[pos_]; }
    // Skips white space; false at the end of the text.
    [[nodiscard]] bool skip_space();

    [[nodiscard]] Status enter();
    void leave() { --depth_; }
    [[nodiscard]] Status read_members(std::string_view expected, const MemberFn& on_member, Check keys);
    [[nodiscard]] Result<std::string> parse_string(Check check = Check::decodable);
    [[nodiscard]] Result<Number> parse_number();
    [[nodiscard]] Status parse_literal(std::string_view word);
    [[nodiscard]] std::string describe_number(const Number& number) const;
    template <class T>
    [[nodiscard]] Result<T> read_unsigned(std::string_view expected, uint64_t max);

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    Position key_end_;
    // Where position_of last counted to: every key asks for its position,
    // so counting lines from the start each time would make a payload of
    // many members cost quadratic time.
    mutable std::size_t counted_to_ = 0;
    mutable std::size_t counted_line_ = 1;
    mutable std::size_t counted_line_start_ = 0;
    mutable std::size_t position_work_ = 0;
};

// How a found value is named in invalid-type and invalid-value texts.
[[nodiscard]] std::string describe_string(std::string_view value);  // string "abc"

}  // namespace corvane_common::json
