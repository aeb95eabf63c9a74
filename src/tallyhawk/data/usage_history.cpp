/*
 * Builds a deduplicated usage history from the lines it reads. Each entry is stored once in a
 * compact HistoryEntry: its four token counts fit in 32 bits each or spill into a side list, and
 * its model and project are stored as numbers. Keyed lines are deduplicated through an
 * open-addressed table of key hashes, and a later copy with more output tokens replaces the stored
 * counts and cost. Callers call reserve, then begin_file before each file's lines, roll_back_file
 * for a file that must be discarded, and finish once. Lookups remember the last key, and push
 * relies on that key's hash.
 */
#include "tallyhawk/data/usage_history.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <stdexcept>
#include <utility>

#include "tallyhawk/data/usage_index.h"
#include "tallyhawk/utils/logging.h"

namespace tallyhawk::data {

namespace {

// Created on first use and shared by every later call.
const utils::Logger& log() {
    static const utils::Logger instance("tallyhawk.data.reader");
    return instance;
}

// A slot's reference: the entry's number plus one, or DEAD with a dead key's number plus one.
constexpr std::uint32_t DEAD = std::uint32_t{1} << 31;
// What find() answers besides an entry's number.
constexpr std::uint32_t NO_CLAIM = std::numeric_limits<std::uint32_t>::max();
// DEAD_CLAIM means the key was claimed by a file that was rolled back, so its copies are still
// skipped.
constexpr std::uint32_t DEAD_CLAIM = NO_CLAIM - 1;

// The slot tag is the upper half of the hash's low word, while the slot position comes from its
// lower bits. A matching tag lets a probe skip most full hash comparisons.
std::uint32_t tag_of(std::uint64_t low) {
    return static_cast<std::uint32_t>(low >> 32);
}

// Counts must be below WIDE, so a narrow entry's fourth count never equals the WIDE marker.
// Negative counts also go to the wide list.
bool fits(std::int64_t count) {
    return count >= 0 && count < HistoryEntry::WIDE;
}

// For a wide entry, counts[0] is the index into `wide`, and the other counts are unused.
core::TokenCounts unpack(const HistoryEntry& entry, const std::vector<core::TokenCounts>& wide) {
    if (entry.counts[3] == HistoryEntry::WIDE) {
        return wide[entry.counts[0]];
    }
    return {entry.counts[0], entry.counts[1], entry.counts[2], entry.counts[3]};
}

// Sorts by time, ties in reading order, in place: a sorted copy or a list of places would
// be memory touched for the sort alone.
void sort_by_time(std::vector<HistoryEntry>& entries) {
    const auto earlier = [](const HistoryEntry& a, const HistoryEntry& b) {
        return a.utc_us < b.utc_us || (a.utc_us == b.utc_us && a.sequence < b.sequence);
    };
    // Input that is already in order skips the sort. The sequence tie-break gives a fixed order
    // even though std::sort is not stable.
    if (!std::is_sorted(entries.begin(), entries.end(), earlier)) {
        std::sort(entries.begin(), entries.end(), earlier);
    }
}

}  // namespace

core::TokenCounts UsageHistory::tokens(const HistoryEntry& entry) const {
    return unpack(entry, wide_counts);
}

void HistoryBuilder::reserve(std::size_t entries, std::size_t keyed) {
    // Only what entries fill is ever touched: the rest stays address space. Every page of
    // the table of keys is touched: it is made for the keyed lines (copies included, so
    // usually for about twice the keys, at most a page of slots per 512 of them).
    m_entries.reserve(entries);
    m_hashes.reserve(entries);
    if (keyed > m_slots.size()) {
        // Slot counts stay powers of two so that masking can replace modulo. For example, 3000
        // keyed lines give 4096 slots.
        grow(std::bit_ceil(keyed));
    }
}

void HistoryBuilder::begin_file() {
    // Entries below this mark belong to earlier files. roll_back_file truncates back to the mark
    // and restores only changes made below it.
    m_entries_mark = m_entries.size();
    m_undo.clear();
}

void HistoryBuilder::add(std::optional<std::string_view> key, const core::UsageEntry* entry) {
    std::optional<Candidate> line;
    if (entry != nullptr) {
        line = Candidate{entry->timestamp,
                         {entry->input_tokens, entry->output_tokens, entry->cache_creation_tokens,
                          entry->cache_read_tokens},
                         entry->cost_usd,
                         text_number(entry->model.str(), m_recent_model),
                         text_number(entry->project.str(), m_recent_project)};
    }
    // Both add overloads share this path once the entry has become a candidate.
    add_candidate(key, line);
}

void HistoryBuilder::add_candidate(std::optional<std::string_view> key,
                                   const std::optional<Candidate>& line) {
    if (!key) {
        if (line) {
            push(*line, false);
        }
        return;
    }
    // find also records this key's hash, and push uses that hash to place the new claim.
    if (const std::uint32_t claim = find(*key); claim != NO_CLAIM) {
        if (claim != DEAD_CLAIM && line) {
            take_longer_copy(claim, *line);
        }
        return;
    }
    if (line) {  // a line without an entry does not claim its key
        push(*line, true);
    }
}

void HistoryBuilder::add(const IndexedLine& line) {
    if (!line.key) {
        add_candidate(std::nullopt, candidate_of(line));
        return;
    }
    // A new key's slot is fetched while the line is priced (pricing has no effect beyond its
    // result); a later copy of the last key is priced only when it may replace the counts,
    // as the reader does.
    std::optional<Candidate> candidate;
    bool priced = false;
    std::uint32_t claim = 0;
    // Consecutive copies of one key reuse the previous claim without hashing the key again.
    if (m_have_last_key && *line.key == m_last_key) {
        claim = m_last_claim;
    } else {
        start_lookup(*line.key);
        candidate = candidate_of(line);
        priced = true;
        claim = finish_lookup();
    }
    if (claim == DEAD_CLAIM) {
        return;
    }
    if (claim != NO_CLAIM) {
        // A stored entry is replaced only by a copy with strictly more output tokens. Equal copies
        // keep the first one seen.
        if (!line.has_entry ||
            line.tokens.output_tokens <= tokens_of(m_entries[claim]).output_tokens) {
            return;
        }
    }
    if (!priced) {
        candidate = candidate_of(line);
    }
    if (!candidate) {
        return;
    }
    if (claim != NO_CLAIM) {
        take_longer_copy(claim, *candidate);
    } else {
        push(*candidate, true);  // a line without an entry does not claim its key
    }
}

void HistoryBuilder::take_longer_copy(std::uint32_t index, const Candidate& copy) {
    HistoryEntry& entry = m_entries[index];
    const core::TokenCounts tokens = tokens_of(entry);
    if (copy.tokens.output_tokens <= tokens.output_tokens) {
        return;
    }
    // Entries from this file are discarded wholesale on rollback, so only changes to earlier
    // files' entries need undo records.
    if (index < m_entries_mark) {
        m_undo.push_back(Undo{index, tokens, entry.cost_usd});
    }
    set_tokens(entry, copy.tokens);
    entry.cost_usd = copy.cost_usd;
}

void HistoryBuilder::push(const Candidate& line, bool claims_last_key) {
    // Each reference is index plus one and must stay below the DEAD bit, which caps entries at
    // DEAD minus two.
    if (m_entries.size() >= DEAD - 1) {
        throw std::length_error("too many usage entries");
    }
    HistoryEntry entry;
    entry.utc_us = line.time.utc_us;
    entry.offset_s = line.time.offset_s;
    entry.sequence = static_cast<std::uint32_t>(m_entries.size());
    entry.cost_usd = line.cost_usd;
    entry.model = line.model;
    entry.project = line.project;
    set_tokens(entry, line.tokens);
    m_entries.push_back(entry);
    // m_hashes runs parallel to m_entries. Unkeyed entries get an empty hash and never enter the
    // slot table.
    m_hashes.push_back(claims_last_key ? m_last_hash : KeyHash{});
    if (claims_last_key) {
        // This keeps the load factor at or below three quarters. For example, with 1024 slots the
        // 769th claim doubles the table to 2048 slots; the first claim creates 1024 slots.
        if (4 * (m_claimed + 1) > 3 * m_slots.size()) {
            grow(std::max<std::size_t>(1024, 2 * m_slots.size()));
        }
        m_last_claim = entry.sequence;
        place(m_last_hash, m_last_claim + 1);
        ++m_claimed;
    }
}

core::TokenCounts HistoryBuilder::tokens_of(const HistoryEntry& entry) const {
    return unpack(entry, m_wide_counts);
}

void HistoryBuilder::set_tokens(HistoryEntry& entry, const core::TokenCounts& tokens) {
    if (fits(tokens.input_tokens) && fits(tokens.output_tokens) &&
        fits(tokens.cache_creation_tokens) && fits(tokens.cache_read_tokens)) {
        entry.counts = {static_cast<std::uint32_t>(tokens.input_tokens),
                        static_cast<std::uint32_t>(tokens.output_tokens),
                        static_cast<std::uint32_t>(tokens.cache_creation_tokens),
                        static_cast<std::uint32_t>(tokens.cache_read_tokens)};
        return;
    }
    // Any count that does not fit sends all four counts to m_wide_counts, and counts[0] records
    // their position there.
    entry.counts = {static_cast<std::uint32_t>(m_wide_counts.size()), 0, 0, HistoryEntry::WIDE};
    m_wide_counts.push_back(tokens);
}

void HistoryBuilder::roll_back_file() {
    // Undo records are replayed newest first, so an entry changed twice ends at the values saved
    // before its first change. For example, output that went 10 to 20 to 30 is restored to 10.
    for (auto undo = m_undo.rbegin(); undo != m_undo.rend(); ++undo) {
        set_tokens(m_entries[undo->entry], undo->tokens);
        m_entries[undo->entry].cost_usd = undo->cost;
    }
    m_undo.clear();
    // The keys the file claimed stay claimed: copies in later files still count as copies.
    for (std::size_t e = m_entries_mark; e < m_entries.size(); ++e) {
        const std::uint32_t ref = static_cast<std::uint32_t>(e) + 1;
        if (const std::size_t slot = slot_of(m_hashes[e], ref); slot != m_slots.size()) {
            // The slot keeps its place in the probe chain but now points into m_dead. Slots are
            // never emptied, because an empty slot would cut off the keys probed past it.
            m_slots[slot].ref = static_cast<std::uint32_t>(m_dead.size() + 1) | DEAD;
            m_dead.push_back(m_hashes[e]);
        }
    }
    m_entries.resize(m_entries_mark);
    m_hashes.resize(m_entries_mark);
    // The cached last claim may name an entry that was just removed.
    m_have_last_key = false;
}

std::uint32_t HistoryBuilder::find(std::string_view key) {
    // This answers from the last lookup; m_last_hash is left as it was.
    if (m_have_last_key && key == m_last_key) {
        return m_last_claim;
    }
    start_lookup(key);
    return finish_lookup();
}

void HistoryBuilder::start_lookup(std::string_view key) {
    m_last_key.assign(key);
    m_last_hash = hash_key(key);
    m_have_last_key = true;
#if defined(__GNUC__)
    if (!m_slots.empty()) {
        // This only warms the first probed slot; finish_lookup does the real search.
        __builtin_prefetch(&m_slots[m_last_hash.low & (m_slots.size() - 1)]);
    }
#endif
}

std::uint32_t HistoryBuilder::finish_lookup() {
    m_last_claim = NO_CLAIM;
    if (!m_slots.empty()) {
        const std::size_t mask = m_slots.size() - 1;
        const std::uint32_t tag = tag_of(m_last_hash.low);
        // Probing is linear with wrap-around and stops at the first empty slot. The load cap
        // guarantees that an empty slot exists.
        for (std::size_t i = m_last_hash.low & mask; m_slots[i].ref != 0; i = (i + 1) & mask) {
            if (m_slots[i].tag != tag) {
                continue;
            }
            const std::uint32_t ref = m_slots[i].ref;
            // The full 128-bit hash comparison decides the match; the key text itself is never
            // kept.
            if (hash_of(ref) == m_last_hash) {
                m_last_claim = (ref & DEAD) != 0 ? DEAD_CLAIM : ref - 1;
                break;
            }
        }
    }
    return m_last_claim;
}

const KeyHash& HistoryBuilder::hash_of(std::uint32_t ref) const {
    // A dead reference indexes m_dead, and a live one indexes m_hashes. Both are offset by one so
    // that zero can mark an empty slot.
    return (ref & DEAD) != 0 ? m_dead[(ref & ~DEAD) - 1] : m_hashes[ref - 1];
}

// The slot that holds `ref`, or the number of slots.
std::size_t HistoryBuilder::slot_of(const KeyHash& hash, std::uint32_t ref) const {
    if (m_slots.empty()) {
        // With no slots, zero already equals the number of slots, so this means not found.
        return 0;
    }
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t i = hash.low & mask; m_slots[i].ref != 0; i = (i + 1) & mask) {
        if (m_slots[i].ref == ref) {
            return i;
        }
    }
    return m_slots.size();
}

void HistoryBuilder::place(const KeyHash& hash, std::uint32_t ref) {
    const std::size_t mask = m_slots.size() - 1;
    std::size_t i = hash.low & mask;
    // The caller has ensured there is room: grow keeps the load below one, and reserve sizes the
    // table ahead of time.
    while (m_slots[i].ref != 0) {
        i = (i + 1) & mask;
    }
    m_slots[i] = Slot{tag_of(hash.low), ref};
}

void HistoryBuilder::grow(std::size_t slots) {
    std::vector<Slot> old = std::move(m_slots);
    m_slots.assign(slots, Slot{});
    for (const Slot& slot : old) {
        if (slot.ref != 0) {
            // Each reference is rehashed from its stored hash, because a slot keeps only its tag.
            place(hash_of(slot.ref), slot.ref);
        }
    }
}

std::uint32_t HistoryBuilder::text_number(std::string_view text, RecentText& recent) {
    // Consecutive lines usually share a model and project, so this skips the map lookup.
    if (recent.set && recent.text == text) {
        return recent.number;
    }
    auto it = m_text_numbers.find(std::string(text));
    if (it == m_text_numbers.end()) {
        // Numbers are assigned in first-seen order and index history.texts.
        it = m_text_numbers.emplace(std::string(text), static_cast<std::uint32_t>(m_texts.size()))
                 .first;
        m_texts.emplace_back(text);
    }
    recent.text.assign(text);
    recent.number = it->second;
    recent.set = true;
    return it->second;
}

std::optional<HistoryBuilder::Candidate> HistoryBuilder::candidate_of(const IndexedLine& line) {
    if (!line.has_entry || !line.time) {
        return std::nullopt;
    }
    Candidate candidate;
    candidate.time = *line.time;
    candidate.tokens = line.tokens;
    try {
        // In cached mode a carried cost takes precedence over pricing, and a carried value that is
        // not a number drops the line.
        if (m_mode == core::CostMode::CACHED && line.carried != IndexedLine::Carried::none) {
            if (line.carried == IndexedLine::Carried::invalid) {
                throw core::DataError(core::DataError::Kind::bad_value,
                                      "carried cost is not a number");
            }
            candidate.cost_usd = line.carried_value;
        } else {
            candidate.cost_usd = m_pricing.calculate_cost_uncached(line.model, line.tokens);
        }
    } catch (const core::DataError&) {
        // A line whose cost cannot be found is dropped, and its key stays unclaimed.
        return std::nullopt;
    }
    candidate.model = text_number(line.model, m_recent_model);
    candidate.project = text_number(line.project, m_recent_project);
    return candidate;
}

UsageHistory HistoryBuilder::finish(std::string_view filter_models) {
    // The dedup tables are freed before the history is built, because they are not needed after
    // reading.
    m_slots = {};
    m_hashes = {};
    m_dead = {};
    UsageHistory history;
    history.entries = std::move(m_entries);
    history.texts = std::move(m_texts);
    history.wide_counts = std::move(m_wide_counts);
    if (filter_models == "anthropic") {
        // Each distinct model text is classified once, rather than once per entry.
        std::vector<char> anthropic(history.texts.size());
        for (std::size_t t = 0; t < history.texts.size(); ++t) {
            anthropic[t] = core::is_anthropic_model(history.texts[t]) ? 1 : 0;
        }
        const auto dropped = std::erase_if(history.entries, [&](const HistoryEntry& entry) {
            return anthropic[entry.model] == 0;
        });
        if (dropped > 0) {
            log().info("Filtered out " + std::to_string(dropped) + " non-Anthropic entries");
        }
    }
    // Sorting runs after filtering, so dropped entries are never sorted. Each remaining entry
    // keeps its reading-order sequence as the tie-break.
    sort_by_time(history.entries);
    return history;
}

}  // namespace tallyhawk::data
