/*
 * Produces and reads the machine's zone-less wall-clock time. local_wall_clock splits a
 * system_clock point into whole seconds, which the C library turns into local calendar fields, and
 * a sub-second fraction that is added back afterwards. format_wall_clock_iso writes ISO text
 * without an offset. parse_wall_clock_iso screens the text for the ISO date shape and then reuses
 * TimezoneHandler's parser with a UTC default.
 */
#include "tallyhawk/utils/wall_clock.h"

#include <ctime>

#include "tallyhawk/utils/iso8601.h"
#include "tallyhawk/utils/timezone.h"

namespace tallyhawk::utils {

WallClockTime local_wall_clock(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto micros = floor<microseconds>(when);
    // time_t holds whole seconds, so the fraction is split off here and added back at the end.
    const std::time_t seconds = system_clock::to_time_t(floor<std::chrono::seconds>(micros));
    std::tm local{};
#if defined(_WIN32)
    // The platform's reentrant form fills a tm owned by the caller.
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1.
    const auto day = local_days{year{local.tm_year + 1900} / (local.tm_mon + 1) / local.tm_mday};
    const auto fraction = micros - floor<std::chrono::seconds>(micros);
    return WallClockTime{day.time_since_epoch()} + hours{local.tm_hour} + minutes{local.tm_min} +
           std::chrono::seconds{local.tm_sec} + fraction;
}

WallClockTime local_wall_clock_now() {
    return local_wall_clock(std::chrono::system_clock::now());
}

std::string format_wall_clock_iso(WallClockTime time) {
    return write_iso8601(time, std::nullopt);
}

std::optional<WallClockTime> parse_wall_clock_iso(std::string_view text) {
    // Only the ISO forms: a date, optionally followed by "T" or a space and a time.
    if (text.size() < 10 || text[4] != '-' || text[7] != '-') {
        return std::nullopt;
    }
    if (text.size() > 10 && text[10] != 'T' && text[10] != ' ') {
        return std::nullopt;
    }
    // With a UTC default, a text without an offset maps to the same clock reading.
    const TimezoneHandler handler("UTC");
    const auto instant = handler.parse_timestamp(text);
    if (!instant) {
        return std::nullopt;
    }
    return instant->local();
}

}  // namespace tallyhawk::utils
