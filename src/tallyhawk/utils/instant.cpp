/*
 * Builds and converts Instant values, which store UTC microseconds and keep the offset only for
 * display.
 */
#include "tallyhawk/utils/instant.h"

#include <cmath>

#include "tallyhawk/utils/iso8601.h"

namespace tallyhawk::utils {

Instant Instant::from_utc(SysMicros time, std::int32_t offset_seconds) {
    return Instant{time.time_since_epoch().count(), offset_seconds};
}

Instant Instant::from_epoch_seconds(double seconds, std::int32_t offset_seconds) {
    // The value is rounded to the nearest microsecond, so 1.0000006 s becomes 1000001 µs.
    return Instant{static_cast<std::int64_t>(std::llround(seconds * 1e6)), offset_seconds};
}

std::chrono::local_time<std::chrono::microseconds> Instant::local() const {
    return std::chrono::local_time<std::chrono::microseconds>{
        std::chrono::microseconds{utc_us + std::int64_t{offset_s} * 1'000'000}};
}

std::int64_t Instant::epoch_seconds() const {
    // Integer division cuts toward zero, so -1.5 s gives -1, not -2.
    return utc_us / 1'000'000;
}

std::string to_iso(const Instant& instant) {
    return write_iso8601(instant.local(), instant.offset_s);
}

Instant now_utc() {
    return Instant::from_utc(
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

}  // namespace tallyhawk::utils
