#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tallyhawk/core/models.h"
#include "tallyhawk/utils/instant.h"
#include "tallyhawk/utils/json.h"

namespace tallyhawk::data {

// One detected usage-limit message with the line it came from.
struct LimitEvent : core::LimitMessage {
    // Opus limits only: the wait the message names, nullopt when it names none.
    std::optional<std::int64_t> wait_minutes;
    utils::Json raw_data;       // the whole log line
    utils::Json block_context;  // ids, version and model of the line, as written there

    // The stored form: {"type", "timestamp", "content", "reset_time", ["wait_minutes",]
    // "raw_data", "block_context"[, "source"]}; "wait_minutes" for opus limits only.
    utils::Json to_json() const;
    friend bool operator==(const LimitEvent&, const LimitEvent&) = default;
};

// Builds five-hour session blocks from time-ordered usage entries and finds the
// usage-limit messages in raw log lines. Holds only its configuration.
// Whether blocks hold their entries, or only what is summed from them.
enum class BlockEntries { kept, dropped };

class SessionAnalyzer {
  public:
    // `user_timezone` reads reset clock texts that name no zone ("resets 3pm");
    // nullopt means the system's zone.
    explicit SessionAnalyzer(int session_duration_hours = 5,
                             std::optional<std::string> user_timezone = std::nullopt);

    int session_duration_hours() const { return m_session_duration_hours; }
    std::chrono::hours session_duration() const {
        return std::chrono::hours{m_session_duration_hours};
    }

    // Entries in ascending time order (as the reader returns them). Blocks of several
    // sources are merged by start time; blocks whose end lies after `now` (default: the
    // clock) are active. The rvalue form moves the entries into the blocks, or drops them
    // (the blocks keep their sums and counts).
    std::vector<core::SessionBlock> transform_to_blocks(
        const std::vector<core::UsageEntry>& entries, std::optional<utils::Instant> now = {}) const;
    std::vector<core::SessionBlock> transform_to_blocks(
        std::vector<core::UsageEntry>&& entries, std::optional<utils::Instant> now = {},
        BlockEntries kept = BlockEntries::kept) const;

    // A dashboard's window moves on every refresh, mostly past a few entries of its first
    // block only: these two bring blocks up to date without building them all again.
    // The entries of the first block `transform_to_blocks` makes of `entries` (in time
    // order); empty when they come from several sources.
    std::vector<core::UsageEntry> first_block_entries(
        const std::vector<core::UsageEntry>& entries) const;
    // Makes `blocks` (of some entries, without their entries) what the same entries less those
    // before `from`, and with `inserted` (in time order, within the first block's span), make,
    // given `first_entries`, the entries of the first block (which change alike). False, with
    // both left as they were, when more than the first block would change.
    bool change_first_block(std::vector<core::SessionBlock>& blocks,
                            std::vector<core::UsageEntry>& first_entries,
                            const std::optional<utils::Instant>& from,
                            std::span<const core::UsageEntry> inserted) const;
    // Makes `blocks` (of some entries, without their entries) what the same entries followed
    // by `added` (in time order, each later than all others) make; `first_entries` take those
    // of `added` that join the first block. Returns the position of the first block that
    // changed; nullopt, with both left as they were, when `added` do not follow the entries
    // of one source.
    std::optional<std::size_t> add_after(std::vector<core::SessionBlock>& blocks,
                                         std::vector<core::UsageEntry>& first_entries,
                                         std::span<const core::UsageEntry> added) const;

    // Limit events in line order: "opus_limit"/"system_limit" from system lines,
    // "general_limit" from tool results and from Claude Code's synthetic assistant lines.
    std::vector<LimitEvent> detect_limits(const std::vector<utils::Json>& raw_entries) const;

  private:
    // Whether the blocks after the first stay as they are when its last entry comes at
    // `last_entry` (a gap block after it then starts there).
    bool gap_follows(const std::vector<core::SessionBlock>& blocks,
                     const utils::Instant& last_entry) const;

    int m_session_duration_hours;
    std::optional<std::string> m_user_timezone;
};

}  // namespace tallyhawk::data
