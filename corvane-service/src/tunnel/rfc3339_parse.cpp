/*
 * Turns an RFC 3339 time stamp into whole Unix seconds by reading digits at fixed positions, so
 * each field must be zero-padded. Separators, ranges and the calendar date are checked next; then
 * a fraction is skipped and the rest must be exactly one zone. Any mismatch gives none, not a
 * partial result.
 */
#include "tunnel/rfc3339_parse.hpp"

#include "common_names.hpp"

#include <chrono>

namespace corvane_service::tunnel {

namespace {

// Exactly `width` digits at `at`.
[[nodiscard]] std::optional<int> digits(std::string_view text, size_t at, size_t width) {
    if (at + width > text.size()) return std::nullopt;
    int value = 0;
    for (size_t i = at; i < at + width; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

std::optional<int64_t> parse_rfc3339_unix(std::string_view text) {
    auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    // Date and time take 19 characters; the twentieth must exist because text[19] is read below
    // without another check.
    if (!year || !month || !day || !hour || !minute || !second || text.size() < 20) return std::nullopt;
    if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    // Second 60 is let through for leap seconds and counts as the first second of the next minute.
    if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    if (!date.ok()) return std::nullopt;
    size_t at = 19;
    if (text[at] == '.') {
        ++at;
        const size_t first = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == first) return std::nullopt;
    }
    int64_t offset = 0;
    const auto zone = text.substr(at);
    if (zone == "Z" || zone == "z") {
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        auto oh = digits(zone, 1, 2), om = digits(zone, 4, 2);
        if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
        // The offset is subtracted at the end: 12:00:00+02:00 gives 7200 here, the same instant as
        // 10:00:00Z.
        offset = (zone[0] == '+' ? 1 : -1) * (*oh * 3600 + *om * 60);
    } else {
        return std::nullopt;
    }
    const int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
    return days * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
}

}  // namespace corvane_service::tunnel
