#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallyhawk/core/models.h"
#include "tallyhawk/core/pricing.h"
#include "tallyhawk/data/usage_history.h"
#include "tallyhawk/utils/instant.h"
#include "tallyhawk/utils/json.h"
#include "tallyhawk/utils/progress.h"
#include "tallyhawk/utils/timezone.h"

namespace tallyhawk::data {

class ChangeWatcher;
class UsageIndex;

using core::SOURCE_KIND_CLAUDE_JSONL;

// The data directories to read; nullopt means "~/.claude/projects".
using DataPaths = std::optional<std::vector<std::string>>;

// Which raw lines a read hands back when raw lines are asked for.
enum class RawLineScope {
    // Only the lines that limit detection can turn into an event (see is_limit_candidate).
    // Limit detection finds exactly the same events as on every line, at a fraction of the
    // cost: most lines are never turned into JSON objects.
    limit_candidates,
    // Every line that passed the time cut-off and the duplicate test.
    all,
};

struct LoadResult {
    std::vector<core::UsageEntry> entries;              // sorted by time, stable
    std::optional<std::vector<utils::Json>> raw_lines;  // only when asked for and files exist
    // Of a read through a memo: which window it gave (reads with the same number gave the
    // same entries and raw lines), and whether that is the window the caller said it holds
    // (ReadOptions::held_window); then raw lines are left empty, and `entries` hold only what
    // the held window lacks: it is the held window less its entries before `held_from` (when
    // set: the cut-off moved past them), with these entries (of responses the cut-off split,
    // and of new responses).
    std::optional<std::uint64_t> window;
    bool same_as_held = false;
    std::optional<utils::Instant> held_from;
};

// What a read of a window keeps for the next read of the same window: the lines of each
// file that passed the cut-off, every copy of a response included, priced. The live
// dashboard reads its last hours every few seconds; the next read takes in only files that
// changed (of a file that only grew, only the new lines) and runs the duplicate test over
// the kept lines with its own cut-off. The result is always what a read without it gives.
// While nothing changes on disk (as far as the system tells: see ChangeWatcher), a read takes
// the kept lines without looking at the files at all. Used only with a usage index, under its
// lock.
struct ReadMemo {
    ReadMemo();
    ~ReadMemo();
    ReadMemo(const ReadMemo&) = delete;
    ReadMemo& operator=(const ReadMemo&) = delete;

    struct State;
    std::unique_ptr<State> state;  // nullptr: nothing kept
    // Files a read took from what was kept as they were, and files it read (whole or
    // their new lines), over all reads (for tests and benchmarks).
    std::size_t files_reused = 0;
    std::size_t files_read = 0;
    std::uint64_t windows_made = 0;  // the last window's number (see LoadResult::window)
};

struct ReadOptions {
    DataPaths data_path;
    std::optional<double> hours_back;  // nullopt or 0: no cut-off
    core::CostMode mode = core::CostMode::AUTO;
    bool include_raw = false;
    std::string filter_models = "all";  // "anthropic" drops other models' entries
    std::optional<utils::Instant> now;  // for the cut-off; nullopt: the current time
    RawLineScope raw_scope = RawLineScope::limit_candidates;
    unsigned threads = 0;                       // parsing threads; 0: one per core
    std::optional<std::filesystem::path> home;  // replaces "~"; nullopt: the user's home
    // Files larger than this are parsed as several ranges, in parallel.
    std::uint64_t range_bytes = std::uint64_t{32} << 20;
    // With a usage index, files are merged while the directories are still walked as long as
    // they need at most this many bytes read in all; the rest is read in parallel after.
    std::uint64_t walk_read_bytes = std::uint64_t{1} << 20;
    // Told the files and bytes read of the total after each file or range, and once more
    // when the read is done.
    utils::ProgressFunction progress;
    // What earlier reads derived from the files (see UsageIndex): files that did not change
    // are not opened, files that grew are read from where the index ends. The index is
    // brought up to date. The result is the same as without it. Not used with
    // RawLineScope::all.
    std::shared_ptr<UsageIndex> usage_index = nullptr;
    // Kept between reads of the same window (see ReadMemo); needs `usage_index`.
    std::shared_ptr<ReadMemo> memo = nullptr;
    // With `memo`: the window (LoadResult::window) the caller still holds. A read that gives
    // that window again does not build it (see LoadResult::same_as_held).
    std::optional<std::uint64_t> held_window;
    // False leaves the entries' message and request ids empty, for readers that never show
    // them (a history of a hundred thousand requests holds two heap texts per entry).
    // Copies are still found by the ids in the lines.
    bool keep_ids = true;
};

// Reads the usage logs below the data directories: time cut-off, de-duplication of copies of
// one response, pricing, model filter, stable sort by time. Bad lines and bad files are
// logged and absorbed; only a failure outside the per-file handling reaches the caller.
LoadResult load_usage_entries(const ReadOptions& options);
// The history as load_usage_entries gives it (the same entries, in the same order, after the
// same cut-off), compact: the history views sum a year of requests without an entry of each.
// The options' raw lines, memo and ids play no part. `watcher` (when given) watches the
// directories the walk lists, so that its owner can tell when a read could give more.
UsageHistory load_usage_history(const ReadOptions& options, ChangeWatcher* watcher = nullptr);
LoadResult load_usage_entries(const DataPaths& data_path = std::nullopt,
                              std::optional<double> hours_back = std::nullopt,
                              core::CostMode mode = core::CostMode::AUTO, bool include_raw = false,
                              std::string_view filter_models = "all",
                              std::optional<utils::Instant> now = std::nullopt);

// True for the lines limit detection can turn into an event: "system" lines whose content
// names a limit or a rate, "user" lines holding a tool result whose content list has a text
// that mentions "limit reached", and the assistant lines Claude Code writes itself (model
// "<synthetic>") whose first text mentions a limit.
bool is_limit_candidate(const utils::Json& line);

// The data directories a read uses: "~" expanded, duplicates (same resolved directory)
// dropped, in the given order; `home` replaces "~".
std::vector<std::filesystem::path> resolve_data_directories(const DataPaths& data_path,
                                                            const std::filesystem::path& home);

// Files last modified more than this long before the cut-off are not opened: every line in
// them was written before the cut-off (the margin absorbs clock skew and times written
// without an offset).
inline constexpr std::chrono::hours OLD_FILE_MARGIN{24};

// What the reader makes of one log line on its own (no cut-off, no copies of other lines).
struct LineOutcome {
    std::optional<core::UsageEntry> entry;
    std::optional<utils::Json> raw;  // when limit detection would look at the line
    bool fails_file = false;         // invalid UTF-8 or not an object: the reader drops its file
};

// The reader's own per-line step (parsing, lenient re-parse, time, tokens, mapping, raw line)
// for one line at a time, with the default source. Keeps its parser between calls.
class LogLineReader {
  public:
    explicit LogLineReader(core::CostMode mode = core::CostMode::AUTO);
    ~LogLineReader();
    LogLineReader(const LogLineReader&) = delete;
    LogLineReader& operator=(const LogLineReader&) = delete;

    LineOutcome read(std::string_view line);

  private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace tallyhawk::data
