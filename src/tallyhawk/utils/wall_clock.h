#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tallyhawk::utils {

// Wall-clock time of the machine, without zone, at microsecond precision.
using WallClockTime = std::chrono::local_time<std::chrono::microseconds>;
using WallClock = std::function<WallClockTime()>;

// The machine's local wall-clock time at `when`, and now.
WallClockTime local_wall_clock(std::chrono::system_clock::time_point when);
WallClockTime local_wall_clock_now();

// "YYYY-MM-DDTHH:MM:SS", with ".ffffff" only when the microseconds are not zero.
std::string format_wall_clock_iso(WallClockTime time);
// Reads an ISO 8601 date-time ("T" or a space between date and time; minutes, seconds and
// fraction optional; a zone offset, when present, is ignored: the wall-clock reading counts).
std::optional<WallClockTime> parse_wall_clock_iso(std::string_view text);

}  // namespace tallyhawk::utils
