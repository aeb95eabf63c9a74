#include "tallyhawk/data/analyzer.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "tallyhawk/data/limit_messages.h"
#include "tallyhawk/utils/memory_pages.h"
#include "tallyhawk/utils/numbers.h"

namespace tallyhawk::data {

namespace {

using core::SessionBlock;
using core::UsageEntry;
using core::UsageSource;
using utils::Instant;

constexpr std::int64_t kMicrosPerHour = 3'600'000'000;

Instant start_of_utc_hour(const Instant& time) {
    std::int64_t hours = time.utc_us / kMicrosPerHour;
    if (time.utc_us % kMicrosPerHour < 0) {
        --hours;
    }
    return Instant{hours * kMicrosPerHour, 0};
}

std::string block_id(const Instant& start, const UsageSource& source) {
    std::string id = utils::to_iso(start);
    if (source.account && !source.account->empty()) {
        id.append("|").append(source.kind).append(":").append(*source.account);
    }
    return id;
}

// A gap block starts at the last entry of the block before it.
void start_gap_at(SessionBlock& gap, const Instant& last_entry) {
    gap.id = "gap-" + utils::to_iso(last_entry);
    gap.start_time = last_entry;
}

std::string model_key(const std::string& model) {
    if (model.empty() || model == "unknown") {
        return "unknown";
    }
    return core::normalize_model_name(model);
}

core::ModelUsageStats& stats_for(SessionBlock& block, const std::string& key) {
    for (auto& [name, stats] : block.per_model_stats) {
        if (name == key) {
            return stats;
        }
    }
    block.models.push_back(key);
    return block.per_model_stats.emplace_back(key, core::ModelUsageStats{}).second;
}

// The model key of each entry: entries share their model's text (a few texts for a whole
// read), so each text's key is made once rather than once per entry. The texts outlive the
// build: the entries holding them move into the blocks.
class ModelKeys {
  public:
    const std::string& of(const utils::SharedText& model) {
        auto found = m_keys.find(&model.str());
        if (found == m_keys.end()) {
            found = m_keys.emplace(&model.str(), model_key(model.str())).first;
        }
        return found->second;
    }

  private:
    std::unordered_map<const std::string*, std::string> m_keys;
};

// Adds what `block` sums from its entries.
void add_sums(SessionBlock& block, const UsageEntry& entry, ModelKeys& model_keys) {
    core::ModelUsageStats& stats = stats_for(block, model_keys.of(entry.model));
    using utils::saturating_add;
    stats.input_tokens = saturating_add(stats.input_tokens, entry.input_tokens);
    stats.output_tokens = saturating_add(stats.output_tokens, entry.output_tokens);
    stats.cache_creation_tokens =
        saturating_add(stats.cache_creation_tokens, entry.cache_creation_tokens);
    stats.cache_read_tokens = saturating_add(stats.cache_read_tokens, entry.cache_read_tokens);
    stats.cost_usd += entry.cost_usd;
    stats.entries_count += 1;

    core::TokenCounts& counts = block.token_counts;
    counts.input_tokens = saturating_add(counts.input_tokens, entry.input_tokens);
    counts.output_tokens = saturating_add(counts.output_tokens, entry.output_tokens);
    counts.cache_creation_tokens =
        saturating_add(counts.cache_creation_tokens, entry.cache_creation_tokens);
    counts.cache_read_tokens = saturating_add(counts.cache_read_tokens, entry.cache_read_tokens);
    if (entry.cost_usd != 0.0) {
        block.cost_usd += entry.cost_usd;
    }
    block.sent_messages_count += 1;
}

// Builds the blocks of one source's time-ordered entries.
class BlockBuilder {
  public:
    BlockBuilder(std::chrono::microseconds duration, std::vector<SessionBlock>& out)
        : m_duration(duration), m_out(out) {}

    // Adds the last of `pending` (the entries still to add, latest first); the ones before
    // it tell how many the block it opens will hold.
    void add_last(std::vector<UsageEntry>& pending) {
        UsageEntry& entry = pending.back();
        if (open_block_for(entry)) {
            m_current->entries.reserve(block_length(*m_current, pending));
        }
        add(std::move(entry));
    }

    // Adds what the next entry (in time order) brings to the blocks, not the entry itself.
    void add_next(const UsageEntry& entry) {
        open_block_for(entry);
        add_sums(*m_current, entry, m_model_keys);
        m_last = entry.timestamp;
    }

    // Opens `block`, the last one closed, again.
    void reopen(SessionBlock&& block) {
        m_last = block.actual_end_time;
        m_current = std::move(block);
    }

    // Whether `entry` goes into the open block (or opens the first one).
    bool continues_block(const UsageEntry& entry) const {
        return !m_current || !needs_new_block(*m_current, entry);
    }

    // Appends the open block, followed by a gap block when `next` opens the next block
    // after a long idle stretch.
    void close_current(const UsageEntry* next = nullptr) {
        if (!m_current) {
            return;
        }
        m_current->actual_end_time = m_last;
        m_last.reset();
        std::optional<SessionBlock> gap;
        if (next != nullptr) {
            gap = gap_before(*m_current, *next);
        }
        m_out.push_back(std::move(*m_current));
        m_current.reset();
        if (gap) {
            m_out.push_back(std::move(*gap));
        }
    }

  private:
    // Opens a new block when `entry` does not belong to the current one; returns whether it
    // did.
    bool open_block_for(const UsageEntry& entry) {
        if (m_current && !needs_new_block(*m_current, entry)) {
            return false;
        }
        close_current(&entry);
        m_current = new_block(entry);
        return true;
    }

    void add(UsageEntry&& entry) {
        m_last = entry.timestamp;
        add_sums(*m_current, entry, m_model_keys);
        m_current->entries.push_back(std::move(entry));
    }

    bool needs_new_block(const SessionBlock& block, const UsageEntry& entry) const {
        return block.source != entry.source || entry.timestamp >= block.end_time ||
               (m_last && ends_run(*m_last, entry.timestamp));
    }

    bool ends_run(const Instant& last, const Instant& next) const {
        return next - last >= m_duration;
    }

    // How many of `pending` (latest first), from its last on, the new `block` takes (the
    // test of needs_new_block, with each entry's predecessor as the block's last entry): its
    // vector is sized once instead of growing by copies.
    std::size_t block_length(const SessionBlock& block,
                             const std::vector<UsageEntry>& pending) const {
        std::size_t at = pending.size() - 1;
        while (at > 0 && pending[at - 1].source == block.source &&
               pending[at - 1].timestamp < block.end_time &&
               !ends_run(pending[at].timestamp, pending[at - 1].timestamp)) {
            --at;
        }
        return pending.size() - at;
    }

    SessionBlock new_block(const UsageEntry& entry) const {
        SessionBlock block;
        block.start_time = start_of_utc_hour(entry.timestamp);
        block.end_time = block.start_time + m_duration;
        block.id = block_id(block.start_time, entry.source);
        block.source = entry.source;
        return block;
    }

    std::optional<SessionBlock> gap_before(const SessionBlock& finished,
                                           const UsageEntry& next) const {
        if (!finished.actual_end_time || next.timestamp - *finished.actual_end_time < m_duration) {
            return std::nullopt;
        }
        SessionBlock gap;
        start_gap_at(gap, *finished.actual_end_time);
        gap.end_time = next.timestamp;
        gap.is_gap = true;
        gap.source = finished.source;
        return gap;
    }

    std::chrono::microseconds m_duration;
    std::vector<SessionBlock>& m_out;
    std::optional<SessionBlock> m_current;
    std::optional<Instant> m_last;  // the current block's last entry
    ModelKeys m_model_keys;
};

void build_single_source(std::vector<UsageEntry>&& entries, std::chrono::microseconds duration,
                         BlockEntries kept, std::vector<SessionBlock>& out) {
    BlockBuilder builder(duration, out);
    if (kept == BlockEntries::dropped) {
        for (const UsageEntry& entry : entries) {
            builder.add_next(entry);
        }
        builder.close_current();
        return;
    }
    // The entries move into the blocks from the back of the reversed list, whose memory is
    // given back as it empties: the entries are never held twice.
    constexpr std::size_t RELEASE_BYTES = std::size_t{1} << 20;
    std::reverse(entries.begin(), entries.end());
    std::size_t released_from = entries.size();
    while (!entries.empty()) {
        builder.add_last(entries);
        entries.pop_back();
        if ((released_from - entries.size()) * sizeof(UsageEntry) >= RELEASE_BYTES) {
            utils::release_pages(entries.data() + entries.size(),
                                 (released_from - entries.size()) * sizeof(UsageEntry));
            released_from = entries.size();
        }
    }
    builder.close_current();
}

using GroupKey = std::pair<utils::SharedText, std::optional<utils::SharedText>>;

GroupKey group_key(const UsageSource& source) {
    return {source.kind.empty() ? utils::SharedText("unknown") : source.kind, source.account};
}

// Entries split by source, groups in order of first appearance.
std::vector<std::vector<UsageEntry>> split_by_source(std::vector<UsageEntry>&& entries) {
    std::vector<GroupKey> keys;
    std::vector<std::vector<UsageEntry>> groups;
    for (UsageEntry& entry : entries) {
        GroupKey key = group_key(entry.source);
        const auto it = std::find(keys.begin(), keys.end(), key);
        const auto index = static_cast<std::size_t>(it - keys.begin());
        if (it == keys.end()) {
            keys.push_back(std::move(key));
            groups.emplace_back();
        }
        groups[index].push_back(std::move(entry));
    }
    return groups;
}

// Whether two sources make one group (group_key), without copying either.
bool same_group(const UsageSource& a, const UsageSource& b) {
    if (!(a.account == b.account)) {
        return false;
    }
    if (!a.kind.empty() && !b.kind.empty()) {
        return a.kind == b.kind;  // mostly one shared text
    }
    const auto kind = [](const UsageSource& source) {
        return source.kind.empty() ? std::string_view("unknown")
                                   : std::string_view(source.kind.str());
    };
    return kind(a) == kind(b);
}

bool has_several_sources(const std::vector<UsageEntry>& entries) {
    return std::any_of(entries.begin(), entries.end(), [&](const UsageEntry& entry) {
        return !same_group(entry.source, entries.front().source);
    });
}

void sort_merged(std::vector<SessionBlock>& blocks) {
    const auto key = [](const SessionBlock& block) {
        return std::tie(block.start_time, block.source.kind);
    };
    std::stable_sort(blocks.begin(), blocks.end(),
                     [&](const SessionBlock& a, const SessionBlock& b) {
                         if (key(a) != key(b)) {
                             return key(a) < key(b);
                         }
                         return a.source.account.value_or(utils::SharedText()) <
                                b.source.account.value_or(utils::SharedText());
                     });
}

// Takes what `block` sums from its entries from `from`, a block of the same span; the rest
// (what the analysis attached to it) stays.
void take_sums(SessionBlock& block, SessionBlock&& from) {
    block.token_counts = from.token_counts;
    block.per_model_stats = std::move(from.per_model_stats);
    block.models = std::move(from.models);
    block.sent_messages_count = from.sent_messages_count;
    block.cost_usd = from.cost_usd;
    block.actual_end_time = from.actual_end_time;
}

// Merges `inserted` (in time order) into `entries` (in time order); false when an inserted
// entry has the time of another (their order then depends on where each was read).
bool merge_in(std::vector<UsageEntry>& entries, std::span<const UsageEntry> inserted) {
    for (const UsageEntry& entry : inserted) {
        const auto at = std::lower_bound(
            entries.begin(), entries.end(), entry.timestamp,
            [](const UsageEntry& held, const Instant& time) { return held.timestamp < time; });
        if (at != entries.end() && at->timestamp == entry.timestamp) {
            return false;
        }
        entries.insert(at, entry);
    }
    return true;
}

void mark_active(std::vector<SessionBlock>& blocks, const Instant& now) {
    for (SessionBlock& block : blocks) {
        if (!block.is_gap && block.end_time > now) {
            block.is_active = true;
        }
    }
}

}  // namespace

utils::Json LimitEvent::to_json() const {
    utils::Json out = LimitMessage::to_json();
    out.erase("source");  // it comes last in the stored form
    if (type == core::LimitType::opus_limit) {
        out["wait_minutes"] = wait_minutes ? utils::Json(*wait_minutes) : utils::Json(nullptr);
    }
    out["raw_data"] = raw_data;
    out["block_context"] = block_context;
    if (source) {
        out["source"] = *source;
    }
    return out;
}

SessionAnalyzer::SessionAnalyzer(int session_duration_hours,
                                 std::optional<std::string> user_timezone)
    : m_session_duration_hours(session_duration_hours), m_user_timezone(std::move(user_timezone)) {}

std::vector<SessionBlock> SessionAnalyzer::transform_to_blocks(
    const std::vector<UsageEntry>& entries, std::optional<Instant> now) const {
    return transform_to_blocks(std::vector<UsageEntry>(entries), now);
}

std::vector<SessionBlock> SessionAnalyzer::transform_to_blocks(std::vector<UsageEntry>&& entries,
                                                               std::optional<Instant> now,
                                                               BlockEntries kept) const {
    const Instant current = now ? *now : utils::now_utc();
    const std::chrono::microseconds duration = session_duration();
    std::vector<SessionBlock> blocks;
    if (!has_several_sources(entries)) {
        build_single_source(std::move(entries), duration, kept, blocks);
    } else {
        for (auto& group : split_by_source(std::move(entries))) {
            build_single_source(std::move(group), duration, kept, blocks);
        }
        sort_merged(blocks);
    }
    mark_active(blocks, current);
    return blocks;
}

std::vector<UsageEntry> SessionAnalyzer::first_block_entries(
    const std::vector<UsageEntry>& entries) const {
    if (has_several_sources(entries)) {
        return {};
    }
    std::vector<SessionBlock> unused;
    BlockBuilder builder(session_duration(), unused);
    std::size_t length = 0;
    while (length < entries.size() && builder.continues_block(entries[length])) {
        builder.add_next(entries[length++]);
    }
    return {entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(length)};
}

bool SessionAnalyzer::change_first_block(std::vector<SessionBlock>& blocks,
                                         std::vector<UsageEntry>& first_entries,
                                         const std::optional<Instant>& from,
                                         std::span<const UsageEntry> inserted) const {
    if (first_entries.empty()) {
        return blocks.empty() && inserted.empty();  // else blocks of several sources
    }
    if (!std::all_of(inserted.begin(), inserted.end(), [&](const UsageEntry& entry) {
            return same_group(entry.source, blocks.front().source);
        })) {
        return false;
    }
    std::vector<UsageEntry> entries;
    entries.reserve(first_entries.size() + inserted.size());
    for (const UsageEntry& entry : first_entries) {
        if (!from || entry.timestamp >= *from) {
            entries.push_back(entry);
        }
    }
    if (entries.size() == first_entries.size() && inserted.empty()) {
        return true;
    }
    if (!merge_in(entries, inserted) || entries.empty()) {
        return false;  // the first block goes, and maybe more
    }
    std::vector<SessionBlock> rebuilt;
    BlockBuilder builder(session_duration(), rebuilt);
    for (const UsageEntry& entry : entries) {
        builder.add_next(entry);
    }
    builder.close_current();
    // A later start would move the end of the first block, and with it the blocks after.
    if (rebuilt.size() != 1 || rebuilt.front().start_time != blocks.front().start_time ||
        !gap_follows(blocks, *rebuilt.front().actual_end_time)) {
        return false;
    }
    if (blocks.size() > 1 && blocks[1].is_gap) {
        start_gap_at(blocks[1], *rebuilt.front().actual_end_time);
    }
    take_sums(blocks.front(), std::move(rebuilt.front()));
    first_entries = std::move(entries);
    return true;
}

bool SessionAnalyzer::gap_follows(const std::vector<SessionBlock>& blocks,
                                  const Instant& last_entry) const {
    if (blocks.size() < 2 || blocks.front().actual_end_time == last_entry) {
        return true;
    }
    if (blocks[1].is_gap) {
        return blocks[1].end_time - last_entry >= session_duration();
    }
    // The next block's first entry is not known: only a later last entry keeps it without a gap.
    return *blocks.front().actual_end_time < last_entry;
}

std::optional<std::size_t> SessionAnalyzer::add_after(std::vector<SessionBlock>& blocks,
                                                      std::vector<UsageEntry>& first_entries,
                                                      std::span<const UsageEntry> added) const {
    if (added.empty()) {
        return blocks.size();
    }
    // Without entries of their first block, blocks of several sources.
    if (first_entries.empty() || blocks.empty() || blocks.back().is_gap) {
        return std::nullopt;
    }
    const SessionBlock& last = blocks.back();
    if (!last.actual_end_time || !(*last.actual_end_time < added.front().timestamp) ||
        !std::all_of(added.begin(), added.end(), [&](const UsageEntry& entry) {
            return same_group(entry.source, last.source);
        })) {
        return std::nullopt;
    }
    const std::size_t reopened = blocks.size() - 1;
    BlockBuilder builder(session_duration(), blocks);
    builder.reopen(std::move(blocks.back()));
    blocks.pop_back();
    bool first_block = reopened == 0;
    for (const UsageEntry& entry : added) {
        first_block = first_block && builder.continues_block(entry);
        if (first_block) {
            first_entries.push_back(entry);
        }
        builder.add_next(entry);
    }
    builder.close_current();
    return reopened;
}

std::vector<LimitEvent> SessionAnalyzer::detect_limits(
    const std::vector<utils::Json>& raw_entries) const {
    const LimitDetector detector(m_user_timezone);
    std::vector<LimitEvent> events;
    for (const utils::Json& line : raw_entries) {
        if (auto event = detector.detect(line)) {
            events.push_back(std::move(*event));
        }
    }
    return events;
}

}  // namespace tallyhawk::data
