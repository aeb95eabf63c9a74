#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "tallyhawk/output/statusline.h"
#include "tallyhawk/utils/json.h"

// The history of official captures: one line per capture whose figures changed, appended by
// the status-line hook and read back by the engine to learn the budgets behind the official
// percentages. The hook links this unit too, so it uses nothing beyond utils' file and JSON
// helpers.

namespace tallyhawk::output {

// Lines older than this are dropped when the file is rewritten.
inline constexpr std::int64_t HISTORY_KEEP_SECONDS = 30 * 86400;
// The engine rewrites the file once it has grown past this size.
inline constexpr std::uintmax_t HISTORY_PRUNE_BYTES = 256 * 1024;
// A capture whose line would be longer is not appended: real rate limits take about 150
// bytes, and a short line is written whole by one append.
inline constexpr std::size_t HISTORY_MAX_LINE_BYTES = 4096;

// One line of the history: when it was captured and both windows as read from it (the
// percentage cleaned as in the capture file; no reset rule applied).
struct HistoryRecord {
    std::int64_t captured_at_epoch = 0;
    std::optional<WindowReading> five_hour;
    std::optional<WindowReading> seven_day;
    friend bool operator==(const HistoryRecord&, const HistoryRecord&) = default;
};

// <home>/.tallyhawk/statusline/history.jsonl
std::filesystem::path default_history_path(const std::filesystem::path& home);

// The rate_limits object of the capture file at `capture_path`, or null when there is none
// (missing, unreadable, damaged, tombstone). Never throws.
utils::Json stored_rate_limits(const std::filesystem::path& capture_path);

// True when the percentages or reset times of `current` differ from those of `previous`
// (either may be null or not an object).
bool official_figures_changed(const utils::Json& previous, const utils::Json& current);

// True when a window of `rate_limits` has a percentage or a reset time.
bool has_official_figures(const utils::Json& rate_limits);

// Appends the capture as one line when it has figures and they differ from
// `previous_rate_limits`.
// Returns whether a line was appended; throws when the append fails.
bool append_history(const std::filesystem::path& path, const utils::Json& previous_rate_limits,
                    const utils::Json& capture);

// The records of the history, in file order. Lines that do not parse, are not objects or
// have no capture time are skipped; a missing or unreadable file gives none. Never throws.
std::vector<HistoryRecord> read_history(const std::filesystem::path& path);

// When the file is larger than HISTORY_PRUNE_BYTES and holds lines captured more than
// HISTORY_KEEP_SECONDS before `now_epoch` or lines that do not parse, rewrites it atomically
// without them. Returns whether it rewrote the file; throws when the rewrite fails.
bool prune_history(const std::filesystem::path& path, std::int64_t now_epoch);

}  // namespace tallyhawk::output
