#include "common/time_format.hpp"

#include <fmt/format.h>

namespace corvane_common::text {
namespace {

struct Parts {
    std::string date_time;  // up to the seconds
    long long nanos;        // 0 .. 999'999'999
};

[[nodiscard]] Parts split(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    auto ns = time_point_cast<nanoseconds>(time);
    auto secs = floor<seconds>(ns);
    auto days = floor<std::chrono::days>(secs);
    year_month_day ymd{days};
    hh_mm_ss hms{secs - days};
    return {fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                        hms.minutes().count(), hms.seconds().count()),
            (ns - secs).count()};
}

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
    Parts p = split(time);
    std::string fraction;
    if (p.nanos % 1'000'000 == 0 && p.nanos != 0) {
        fraction = fmt::format(".{:03}", p.nanos / 1'000'000);
    } else if (p.nanos % 1'000 == 0 && p.nanos != 0) {
        fraction = fmt::format(".{:06}", p.nanos / 1'000);
    } else if (p.nanos != 0) {
        fraction = fmt::format(".{:09}", p.nanos);
    }
    return p.date_time + fraction + "+00:00";
}

std::string rfc3339_seconds_z(std::chrono::system_clock::time_point time) { return split(time).date_time + "Z"; }

}  // namespace corvane_common::text
