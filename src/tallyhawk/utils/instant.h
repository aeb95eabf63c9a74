#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>

namespace tallyhawk::utils {

using SysMicros = std::chrono::sys_time<std::chrono::microseconds>;

// A time-zone-aware instant: a UTC time point plus the UTC offset it is shown in.
// Two instants are equal when they denote the same moment, whatever their offsets.
struct Instant {
    std::int64_t utc_us = 0;    // microseconds since the Unix epoch
    std::int32_t offset_s = 0;  // offset from UTC in seconds for display

    static Instant from_utc(SysMicros time, std::int32_t offset_seconds = 0);
    static Instant from_epoch_seconds(double seconds, std::int32_t offset_seconds = 0);

    SysMicros utc() const { return SysMicros{std::chrono::microseconds{utc_us}}; }
    // The same moment shown in UTC.
    Instant as_utc() const { return Instant{utc_us, 0}; }
    Instant with_offset(std::int32_t offset_seconds) const {
        return Instant{utc_us, offset_seconds};
    }
    // Wall-clock time in this instant's offset, as a time point on the local axis.
    std::chrono::local_time<std::chrono::microseconds> local() const;

    // Whole seconds since the epoch, truncated toward zero.
    std::int64_t epoch_seconds() const;
    double epoch_seconds_exact() const { return static_cast<double>(utc_us) / 1e6; }

    Instant operator+(std::chrono::microseconds d) const {
        return Instant{utc_us + d.count(), offset_s};
    }
    Instant operator-(std::chrono::microseconds d) const {
        return Instant{utc_us - d.count(), offset_s};
    }
    std::chrono::microseconds operator-(const Instant& other) const {
        return std::chrono::microseconds{utc_us - other.utc_us};
    }
    friend bool operator==(const Instant& a, const Instant& b) { return a.utc_us == b.utc_us; }
    friend std::strong_ordering operator<=>(const Instant& a, const Instant& b) {
        return a.utc_us <=> b.utc_us;
    }
};

// ISO 8601 in the instant's own offset: "2026-01-02T03:04:05+00:00", with six fraction
// digits after the seconds only when the sub-second part is not zero (utils::write_iso8601).
std::string to_iso(const Instant& instant);

// The current moment in UTC, at microsecond precision.
Instant now_utc();

}  // namespace tallyhawk::utils
