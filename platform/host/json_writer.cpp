#include "platform/json_writer.hpp"

#include "platform/utf8.hpp"

#include <charconv>
#include <cmath>

namespace platform::json {
namespace {

// Runs of characters that need no escape are copied whole: a large
// document (the filtering model's state) is mostly such runs. True when
// the text is ASCII throughout.
bool append_escaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    bool ascii = true;
    size_t plain = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            ascii = ascii && c < 0x80;
            continue;
        }
        out.append(text, plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    out.append(text, plain);
    return ascii;
}

template <typename T>
void append_number(std::string& out, T number) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, number);
    out.append(digits, end);
}

// The shortest digits that read back as the same double, laid out so the
// text always reads as a floating-point number (a fraction or an exponent:
// 1.0, 0.0, 1e21, 1e-7): plain decimal while the point lies within 16
// places of the digits' start, down to 0.0000d; an exponent beyond.
void append_double(std::string& out, double number) {
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
    if (ec != std::errc()) return;
    std::string_view text(buffer, static_cast<size_t>(end - buffer));
    if (text.front() == '-') {
        out += '-';
        text.remove_prefix(1);
    }
    const size_t e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e))
        if (c != '.') digits += c;
    int exponent = 0;
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);
    // The decimal point sits `point` digits after the first digit.
    const int length = static_cast<int>(digits.size());
    const int point = exponent + 1;
    if (point >= length && point <= 16) {
        out += digits;
        out.append(static_cast<size_t>(point - length), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        out.append(digits, 0, static_cast<size_t>(point));
        out += '.';
        out.append(digits, static_cast<size_t>(point));
    } else if (point > -5 && point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += std::to_string(point - 1);
    }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
    const size_t start = out.size();
    out += '"';
    // Escaped first, checked after: most text is ASCII, which is valid.
    if (!append_escaped(out, text) && !utf8::is_valid(text)) {
        out.resize(start + 1);
        append_escaped(out, utf8::lossy(text));
    }
    out += '"';
}

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_quoted(out, text);
    return out;
}

void Writer::separate() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!has_item_.empty()) {
        if (has_item_.back()) out_ += ',';
        has_item_.back() = true;
    }
}

Writer& Writer::begin_object() {
    separate();
    out_ += '{';
    has_item_.push_back(false);
    return *this;
}

Writer& Writer::end_object() {
    out_ += '}';
    has_item_.pop_back();
    return *this;
}

Writer& Writer::begin_array() {
    separate();
    out_ += '[';
    has_item_.push_back(false);
    return *this;
}

Writer& Writer::end_array() {
    out_ += ']';
    has_item_.pop_back();
    return *this;
}

Writer& Writer::key(std::string_view name) {
    separate();
    append_quoted(out_, name);
    out_ += ':';
    after_key_ = true;
    return *this;
}

Writer& Writer::value(std::string_view text) {
    separate();
    append_quoted(out_, text);
    return *this;
}

Writer& Writer::value(bool flag) {
    separate();
    out_ += flag ? "true" : "false";
    return *this;
}

Writer& Writer::value(double number) {
    if (!std::isfinite(number)) return null();
    separate();
    append_double(out_, number);
    return *this;
}

Writer& Writer::value(const std::vector<std::string>& texts) {
    begin_array();
    for (const auto& t : texts) value(t);
    return end_array();
}

Writer& Writer::null() {
    separate();
    out_ += "null";
    return *this;
}

Writer& Writer::signed_number(int64_t number) {
    separate();
    append_number(out_, number);
    return *this;
}

Writer& Writer::unsigned_number(uint64_t number) {
    separate();
    append_number(out_, number);
    return *this;
}

Writer& Writer::reserve(std::size_t bytes) {
    out_.reserve(bytes);
    return *this;
}

}  // namespace platform::json
