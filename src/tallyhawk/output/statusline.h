#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include "tallyhawk/utils/json.h"

namespace tallyhawk::output {

// A capture older than this is stale (exactly this old is still fresh).
inline constexpr std::int64_t OFFICIAL_TTL_SECONDS = 600;

// Deepest nesting accepted in JSON from outside (session record, capture, API answer,
// credentials).
inline constexpr std::size_t MAX_JSON_DEPTH = utils::MAX_JSON_DEPTH;

// One rate-limit window: the share used (0 to 100) and when it resets.
struct WindowReading {
    std::optional<double> used_percentage;
    std::optional<std::int64_t> resets_at_epoch;

    // {"used_percentage": ..., "resets_at_epoch": ...} with null for absent values.
    utils::Json to_json() const;
    friend bool operator==(const WindowReading&, const WindowReading&) = default;
};

// window->to_json(), or null without a window.
utils::Json window_json(const std::optional<WindowReading>& window);

// The official figures captured from Claude Code's status-line record.
struct OfficialLimits {
    std::optional<WindowReading> five_hour;
    std::optional<WindowReading> seven_day;
    std::optional<std::int64_t> captured_at_epoch;
    bool stale = false;

    // Keys five_hour, seven_day, captured_at_epoch, stale; null for absent values.
    utils::Json to_json() const;
    friend bool operator==(const OfficialLimits&, const OfficialLimits&) = default;
};

// <home>/.tallyhawk/statusline/latest.json
std::filesystem::path default_statusline_path(const std::filesystem::path& home);
std::filesystem::path default_statusline_path();

// A JSON number (not a boolean) that is finite, cut toward zero; otherwise absent.
std::optional<std::int64_t> finite_integer(const utils::Json& value);

// True when `now_epoch` lies more than `limit_seconds` after `then_epoch` (safe for any
// stored value, however damaged).
bool age_exceeds(std::int64_t now_epoch, std::int64_t then_epoch, std::int64_t limit_seconds);

// An official percentage: absent unless a finite number in [0, 101]; (100, 101] reads as
// 100.0. Larger values are reset times leaked into the field and are dropped.
std::optional<double> clean_official_percentage(const utils::Json& value);

// A window object read with the reset rule: once `now_epoch` reaches the reset time the
// percentage is dropped. A value that is not an object gives absent.
std::optional<WindowReading> read_official_window(const utils::Json& window,
                                                  std::optional<std::int64_t> now_epoch);

// Writes the capture {"captured_at_epoch", "rate_limits"} atomically to `path` and
// returns it when `session` carries a non-empty rate_limits object. Without one the
// tombstone (rate_limits null) is written and absent returned. Throws when the file
// cannot be written.
std::optional<utils::Json> capture_statusline(const utils::Json& session,
                                              const std::filesystem::path& path,
                                              std::int64_t now_epoch);

// Reads the capture back. Every problem with the file (missing, unreadable, truncated,
// not an object, tombstone) gives absent; never throws. Without `now_epoch` neither the
// stale flag nor the reset rule can apply.
std::optional<OfficialLimits> read_official_limits(const std::filesystem::path& path,
                                                   std::optional<std::int64_t> now_epoch);
// As above, at the default path under $HOME.
std::optional<OfficialLimits> read_official_limits(std::optional<std::int64_t> now_epoch);

// The one status line: model name, "5h N%", "7d N%" joined by " · ", or "tallyhawk".
std::string format_statusline(const utils::Json& session,
                              const std::optional<utils::Json>& capture);

// The --statusline hook: reads the whole session record from `in`, captures it under
// `home`, prints one line to `out`, returns 0 whatever happens.
int run_statusline(std::istream& in, std::ostream& out, const std::filesystem::path& home,
                   std::int64_t now_epoch);
// As above with $HOME and the current time.
int run_statusline(std::istream& in, std::ostream& out);

}  // namespace tallyhawk::output
