#include "diagnostics/redact.hpp"

#include "common/text.hpp"

namespace corvane_lib::diagnostics {

bool is_redaction_delimiter(char c) {
    switch (c) {
        case '"':
        case '\'':
        case '(':
        case ')':
        case ',':
        case ';':
        case '<':
        case '>':
        case '[':
        case ']':
        case '{':
        case '}': return true;
        default: return false;
    }
}

std::string redact_word(std::string_view word) {
    size_t begin = 0;
    size_t end = word.size();
    while (begin < end && is_redaction_delimiter(word[begin])) ++begin;
    while (end > begin && is_redaction_delimiter(word[end - 1])) --end;
    const std::string_view core = word.substr(begin, end - begin);
    const size_t at = core.rfind('@');
    if (at != std::string_view::npos && core.find('.', at + 1) != std::string_view::npos) {
        std::string out(word.substr(0, begin));
        out += kEmailMask;
        out += word.substr(end);
        return out;
    }
    const size_t marker = word.find(kTokenMarker);
    if (marker != std::string_view::npos && word.size() - marker > kTokenThreshold) {
        std::string out(word.substr(0, marker));
        out += kTokenMask;
        return out;
    }
    return std::string(word);
}

std::optional<std::string> RedactWords::next() {
    if (done_) return std::nullopt;
    const size_t space = rest_.find(' ');
    const std::string_view word = rest_.substr(0, space);
    if (space == std::string_view::npos) {
        done_ = true;
    } else {
        rest_.remove_prefix(space + 1);
    }
    return redact_word(word);
}

std::string redact_line(std::string_view line) {
    std::string out;
    RedactWords words(line);
    bool first = true;
    while (auto word = words.next()) {
        if (!first) out += ' ';
        out += *word;
        first = false;
    }
    return out;
}

std::string redact(std::string_view text) {
    std::string out;
    bool first = true;
    for (const auto line : corvane_common::text::lines(text)) {
        if (!first) out += '\n';
        out += redact_line(line);
        first = false;
    }
    return out;
}

}  // namespace corvane_lib::diagnostics
