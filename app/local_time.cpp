/*
 * Formats times for the window in the local zone: ISO 8601 snapshot times become "MM-DD HH:MM" and
 * refresh instants "HH:MM:SS", each through strftime on a broken-down time.
 */
#include "local_time.h"

#include <ctime>

#include "tallyhawk/utils/iso8601.h"

namespace tallyhawk::app {

using utils::Json;

namespace {

// Broken-down local time of a UTC instant, under the zone the environment names right now.
std::optional<std::tm> to_local(std::time_t utc) {
    // tzset runs before every conversion, so a TZ change made while the process runs applies on
    // the next call.
    std::tm local{};
    ::tzset();
    if (::localtime_r(&utc, &local) == nullptr) {
        return std::nullopt;
    }
    return local;
}

std::string format_tm(const std::tm& tm, const char* format) {
    char buffer[32];
    // strftime returns 0 when the text does not fit in 32 bytes, giving an empty string; the
    // formats used here need at most 11.
    const std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
    return std::string(buffer, n);
}

std::tm wall_to_tm(std::chrono::sys_seconds wall) {
    const std::time_t t = std::chrono::system_clock::to_time_t(wall);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return tm;
}

}  // namespace

std::optional<std::string> local_time_text(std::string_view text) {
    const auto parsed = utils::read_iso8601(text, utils::iso_forms::DATE_TIME);
    if (!parsed) {
        return std::nullopt;
    }
    // Without an offset the wall fields are printed as given, via gmtime so no zone shift applies.
    // With one, the UTC instant is converted after flooring seconds, e.g. 18:00+00:00 shows as
    // 19:00 in a zone one hour east.
    if (!parsed->offset_us) {
        const auto wall = std::chrono::floor<std::chrono::seconds>(parsed->wall);
        return format_tm(wall_to_tm(std::chrono::sys_seconds{wall.time_since_epoch()}),
                         "%m-%d %H:%M");
    }
    const auto utc = std::chrono::floor<std::chrono::seconds>(parsed->instant().utc());
    const auto local = to_local(std::chrono::system_clock::to_time_t(utc));
    if (!local) {
        return std::nullopt;
    }
    return format_tm(*local, "%m-%d %H:%M");
}

Json local_time(const Json& value) {
    if (!value.is_string()) {
        return nullptr;
    }
    const auto text = local_time_text(value.get_ref<const std::string&>());
    return text ? Json(*text) : Json(nullptr);
}

std::string local_clock(std::chrono::system_clock::time_point when) {
    const auto local = to_local(std::chrono::system_clock::to_time_t(when));
    return local ? format_tm(*local, "%H:%M:%S") : std::string{};
}

}  // namespace tallyhawk::app
