#include "tallyhawk/utils/instant.h"

#include <date/date.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tallyhawk::utils {

Instant Instant::from_utc(SysMicros time, std::int32_t offset_seconds) {
    return Instant{time.time_since_epoch().count(), offset_seconds};
}

Instant Instant::from_epoch_seconds(double seconds, std::int32_t offset_seconds) {
    return Instant{static_cast<std::int64_t>(std::llround(seconds * 1e6)), offset_seconds};
}

std::chrono::local_time<std::chrono::microseconds> Instant::local() const {
    return std::chrono::local_time<std::chrono::microseconds>{
        std::chrono::microseconds{utc_us + std::int64_t{offset_s} * 1'000'000}};
}

std::int64_t Instant::epoch_seconds() const {
    return utc_us / 1'000'000;
}

std::string format_offset(std::int32_t offset_seconds) {
    const char sign = offset_seconds < 0 ? '-' : '+';
    const int magnitude = std::abs(offset_seconds);
    char buffer[16];
    if (magnitude % 60 != 0) {
        std::snprintf(buffer, sizeof buffer, "%c%02d:%02d:%02d", sign, magnitude / 3600,
                      magnitude / 60 % 60, magnitude % 60);
    } else {
        std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", sign, magnitude / 3600,
                      magnitude / 60 % 60);
    }
    return buffer;
}

std::string to_iso(const Instant& instant) {
    using namespace std::chrono;
    const auto local = instant.local();
    const auto day = floor<days>(local);
    const date::year_month_day ymd{date::local_days{day.time_since_epoch()}};
    const auto time_of_day = local - day;
    const auto h = duration_cast<hours>(time_of_day);
    const auto m = duration_cast<minutes>(time_of_day - h);
    const auto s = duration_cast<seconds>(time_of_day - h - m);
    const auto us = (time_of_day - h - m - s).count();
    char buffer[48];
    int length = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d",
                               static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                               static_cast<unsigned>(ymd.day()), static_cast<int>(h.count()),
                               static_cast<int>(m.count()), static_cast<int>(s.count()));
    if (us != 0) {
        std::snprintf(buffer + length, sizeof buffer - static_cast<std::size_t>(length), ".%06lld",
                      static_cast<long long>(us));
    }
    return buffer + format_offset(instant.offset_s);
}

Instant now_utc() {
    return Instant::from_utc(
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

}  // namespace tallyhawk::utils
