#pragma once
// Compact JSON writing: no white space between tokens, members in the order
// they are written. Strings escape only what JSON requires (quotation mark,
// backslash, control characters); the solidus, U+007F and non-ASCII text
// stay as they are, in UTF-8. The one writer of the tree: it lives in the
// layer so that the layer's own files are written by it too
// (common/json/writer.hpp gives it to the rooms above).

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::json {

// Appends `text` as a JSON string, quotes included. Invalid UTF-8 is
// written with U+FFFD in its place so the output is always valid JSON.
void append_quoted(std::string& out, std::string_view text);
[[nodiscard]] std::string quoted(std::string_view text);

class Writer {
public:
    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view name);

    Writer& value(std::string_view text);
    Writer& value(const char* text) { return value(std::string_view(text)); }
    Writer& value(const std::string& text) { return value(std::string_view(text)); }
    Writer& value(bool flag);
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    Writer& value(T number) {
        if constexpr (std::is_signed_v<T>)
            return signed_number(number);
        else
            return unsigned_number(number);
    }
    // The shortest decimal text that reads back as the same double; JSON has
    // no form for NaN or the infinities, so those are written as null.
    Writer& value(double number);
    Writer& value(const std::vector<std::string>& texts);
    // None is written as null; to leave a member out, do not write it.
    template <class T>
    Writer& value(const std::optional<T>& maybe) {
        return maybe ? value(*maybe) : null();
    }
    Writer& null();

    template <class T>
    Writer& member(std::string_view name, const T& v) {
        key(name);
        return value(v);
    }

    // Room for this many bytes of text, for a large document.
    Writer& reserve(std::size_t bytes);

    const std::string& text() const { return out_; }
    [[nodiscard]] std::string take() { return std::move(out_); }

private:
    Writer& signed_number(int64_t number);
    Writer& unsigned_number(uint64_t number);
    void separate();

    std::string out_;
    std::vector<bool> has_item_;  // per open container
    bool after_key_ = false;
};

}  // namespace platform::json
