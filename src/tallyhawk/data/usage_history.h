#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tallyhawk/core/models.h"
#include "tallyhawk/core/pricing.h"
#include "tallyhawk/data/key_hash.h"
#include "tallyhawk/utils/instant.h"

namespace tallyhawk::data {

struct IndexedLine;

// One response of the whole history after the duplicate test, as the history views need it:
// no ids, no source, its model and project as numbers into UsageHistory::texts, its token
// counts in 32 bits each (UsageHistory::tokens gives them back).
struct HistoryEntry {
    std::int64_t utc_us = 0;  // the time of its first copy, as in utils::Instant
    std::int32_t offset_s = 0;
    std::uint32_t sequence = 0;  // its place in reading order, which breaks ties of time
    double cost_usd = 0.0;
    std::uint32_t model = 0;
    std::uint32_t project = 0;
    // Input, output, cache creation and cache read; when counts[3] is WIDE, counts[0] numbers
    // the counts in the history's table of counts that do not fit.
    std::array<std::uint32_t, 4> counts{};

    static constexpr std::uint32_t WIDE = 0xFFFFFFFF;

    utils::Instant timestamp() const { return utils::Instant{utc_us, offset_s}; }
};

// The whole history in that compact form: what a read of every log without a cut-off gives
// (the same entries, counts, costs and order as load_usage_entries), at a fraction of its
// memory.
struct UsageHistory {
    std::vector<HistoryEntry> entries;           // sorted by time, stable
    std::vector<std::string> texts;              // the models and projects the entries name
    std::vector<core::TokenCounts> wide_counts;  // counts that do not fit 32 bits

    core::TokenCounts tokens(const HistoryEntry& entry) const;
};

// Runs the duplicate test over the lines of a whole read, file after file in reading order,
// and keeps the entries compact. Copies of a response are told apart by a 128-bit hash of
// their duplicate key. Like the reader's merge, the first copy with an entry makes the entry
// (its time, model and project) and the copy with the most output tokens gives the counts
// and the cost (the first of equals); a file that fails takes back all it added, but keeps
// the keys it claimed, without an entry.
class HistoryBuilder {
  public:
    explicit HistoryBuilder(core::CostMode mode = core::CostMode::AUTO) : m_mode(mode) {}

    // Room for up to `entries` entries (a bound, not a guess: see reserve()), of which
    // about `keyed` lines with a key: the table of keys is made for them at once rather
    // than grown a step at a time.
    void reserve(std::size_t entries, std::size_t keyed = 0);
    void begin_file();
    // A line the reader made into an entry (or none) and its key, before the duplicate test
    // across ranges.
    void add(std::optional<std::string_view> key, const core::UsageEntry* entry);
    // A line taken from the usage index: priced here as the reader prices it.
    void add(const IndexedLine& line);
    // The file failed: everything it added is taken back.
    void roll_back_file();

    // The entries (with `filter_models` "anthropic" only those of Anthropic's models), sorted
    // by time. The builder is spent.
    UsageHistory finish(std::string_view filter_models);

  private:
    // What a line yields before it is an entry.
    struct Candidate {
        utils::Instant time;
        core::TokenCounts tokens;
        double cost_usd = 0.0;
        std::uint32_t model = 0;
        std::uint32_t project = 0;
    };
    // A claimed key: the entry it made (`ref` - 1), or with DEAD set the key of a file that
    // failed (in m_dead). 32 more bits of its hash than its place tells sit beside it, so a
    // probe past other keys touches only the table.
    struct Slot {
        std::uint32_t tag = 0;
        std::uint32_t ref = 0;  // 0: free
    };
    struct Undo {
        std::uint32_t entry;
        core::TokenCounts tokens;
        double cost;
    };
    // The text a run of lines repeats, and its number.
    struct RecentText {
        std::string text;
        std::uint32_t number = 0;
        bool set = false;
    };

    void add_candidate(std::optional<std::string_view> key, const std::optional<Candidate>& line);
    // The claim of `key` (see m_last_key): an entry's number, DEAD_CLAIM or NO_CLAIM.
    std::uint32_t find(std::string_view key);
    // find() in two steps: the hash of a new key (its slot fetched meanwhile), then its claim.
    void start_lookup(std::string_view key);
    std::uint32_t finish_lookup();
    void push(const Candidate& line, bool claims_last_key);
    void take_longer_copy(std::uint32_t index, const Candidate& copy);
    core::TokenCounts tokens_of(const HistoryEntry& entry) const;
    void set_tokens(HistoryEntry& entry, const core::TokenCounts& tokens);
    const KeyHash& hash_of(std::uint32_t ref) const;
    std::size_t slot_of(const KeyHash& hash, std::uint32_t ref) const;
    void place(const KeyHash& hash, std::uint32_t ref);
    void grow(std::size_t slots);
    std::uint32_t text_number(std::string_view text, RecentText& recent);
    // What a line of the index yields, priced; nullopt when it makes no entry.
    std::optional<Candidate> candidate_of(const IndexedLine& line);

    core::CostMode m_mode;
    core::PricingCalculator m_pricing;
    std::vector<HistoryEntry> m_entries;
    std::vector<core::TokenCounts> m_wide_counts;
    std::vector<KeyHash> m_hashes;  // of each entry's key (nothing for entries without one)
    std::vector<KeyHash> m_dead;    // keys claimed by files that failed
    std::vector<Slot> m_slots;      // a power of two of them, at most three quarters used
    std::size_t m_claimed = 0;
    std::vector<std::string> m_texts;
    std::unordered_map<std::string, std::uint32_t> m_text_numbers;
    RecentText m_recent_model;
    RecentText m_recent_project;
    // The file being taken in.
    std::size_t m_entries_mark = 0;
    std::vector<Undo> m_undo;
    // The last key looked up, which the copies of a response repeat: its hash and claim.
    std::string m_last_key;
    KeyHash m_last_hash;
    std::uint32_t m_last_claim = 0;
    bool m_have_last_key = false;
};

}  // namespace tallyhawk::data
