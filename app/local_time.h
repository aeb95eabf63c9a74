#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "tallyhawk/utils/json.h"

// Times as the desktop window shows them, in the machine's local zone (the TZ environment
// variable when set, read afresh on every call).
namespace tallyhawk::app {

// A snapshot time as the machine's local "MM-DD HH:MM", or null when `value` is not a
// readable ISO 8601 date-time. A time without offset is taken as local already.
utils::Json local_time(const utils::Json& value);
std::optional<std::string> local_time_text(std::string_view text);

// The machine's local time of day, "HH:MM:SS".
std::string local_clock(std::chrono::system_clock::time_point when);

}  // namespace tallyhawk::app
