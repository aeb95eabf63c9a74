#include "tallyhawk/data/usage_history.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "tallyhawk/data/usage_index.h"
#include "tallyhawk/utils/logging.h"

// The header alone, compiled in: nothing to load when the program starts.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace tallyhawk::data {

namespace {

const utils::Logger& log() {
    static const utils::Logger instance("tallyhawk.data.reader");
    return instance;
}

constexpr std::uint32_t NO_ENTRY = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t NO_CLAIM = std::numeric_limits<std::uint32_t>::max();

std::uint32_t tag_of(std::uint64_t low) {
    return static_cast<std::uint32_t>(low >> 32);
}

// Sorts by time, ties in reading order, in place: a sorted copy or a list of places would
// be memory touched for the sort alone.
void sort_by_time(std::vector<HistoryEntry>& entries) {
    const auto earlier = [](const HistoryEntry& a, const HistoryEntry& b) {
        return a.utc_us < b.utc_us || (a.utc_us == b.utc_us && a.sequence < b.sequence);
    };
    if (!std::is_sorted(entries.begin(), entries.end(), earlier)) {
        std::sort(entries.begin(), entries.end(), earlier);
    }
}

}  // namespace

void HistoryBuilder::reserve(std::size_t entries) {
    // Only what entries fill is ever touched: the rest stays address space. The table of
    // claims grows instead: every page of it is touched.
    m_entries.reserve(entries);
    m_claims.reserve(entries);
}

void HistoryBuilder::begin_file() {
    m_entries_mark = m_entries.size();
    m_claims_mark = m_claims.size();
    m_undo.clear();
}

void HistoryBuilder::add(std::optional<std::string_view> key, const core::UsageEntry* entry) {
    std::optional<HistoryEntry> compact;
    if (entry != nullptr) {
        compact.emplace();
        compact->utc_us = entry->timestamp.utc_us;
        compact->offset_s = entry->timestamp.offset_s;
        compact->tokens = {entry->input_tokens, entry->output_tokens, entry->cache_creation_tokens,
                           entry->cache_read_tokens};
        compact->cost_usd = entry->cost_usd;
        compact->model = text_number(entry->model.str(), m_recent_model);
        compact->project = text_number(entry->project.str(), m_recent_project);
    }
    if (!key) {
        if (compact) {
            push(*compact);
        }
        return;
    }
    if (const std::uint32_t claim = find(*key); claim != NO_CLAIM) {
        if (m_claims[claim].entry != NO_ENTRY && compact) {
            take_longer_copy(m_claims[claim].entry, *compact);
        }
        return;
    }
    if (compact) {  // a line without an entry does not claim its key
        claim_last_key();
        push(*compact);
    }
}

void HistoryBuilder::add(const IndexedLine& line) {
    if (!line.key) {
        if (const std::optional<HistoryEntry> entry = entry_of(line)) {
            push(*entry);
        }
        return;
    }
    if (const std::uint32_t claim = find(*line.key); claim != NO_CLAIM) {
        // Only a copy that may replace the counts is priced (as the reader does).
        const std::uint32_t kept = m_claims[claim].entry;
        if (kept != NO_ENTRY && line.has_entry &&
            line.tokens.output_tokens > m_entries[kept].tokens.output_tokens) {
            if (const std::optional<HistoryEntry> copy = entry_of(line)) {
                take_longer_copy(kept, *copy);
            }
        }
        return;
    }
    if (const std::optional<HistoryEntry> entry = entry_of(line)) {
        claim_last_key();
        push(*entry);
    }
}

void HistoryBuilder::take_longer_copy(std::uint32_t index, const HistoryEntry& copy) {
    HistoryEntry& entry = m_entries[index];
    if (copy.tokens.output_tokens <= entry.tokens.output_tokens) {
        return;
    }
    if (index < m_entries_mark) {
        m_undo.push_back(Undo{index, entry.tokens, entry.cost_usd});
    }
    entry.tokens = copy.tokens;
    entry.cost_usd = copy.cost_usd;
}

void HistoryBuilder::push(const HistoryEntry& entry) {
    if (m_entries.size() >= NO_ENTRY - 1) {
        throw std::length_error("too many usage entries");
    }
    m_entries.push_back(entry);
    m_entries.back().sequence = static_cast<std::uint32_t>(m_entries.size() - 1);
}

void HistoryBuilder::roll_back_file() {
    for (auto undo = m_undo.rbegin(); undo != m_undo.rend(); ++undo) {
        m_entries[undo->entry].tokens = undo->tokens;
        m_entries[undo->entry].cost_usd = undo->cost;
    }
    m_undo.clear();
    for (std::size_t c = m_claims_mark; c < m_claims.size(); ++c) {
        m_claims[c].entry = NO_ENTRY;  // copies in later files still count as copies
    }
    m_entries.resize(m_entries_mark);
}

std::uint32_t HistoryBuilder::find(std::string_view key) {
    if (m_have_last_key && key == m_last_key) {
        return m_last_claim;
    }
    const XXH128_hash_t hash = XXH3_128bits(key.data(), key.size());
    m_last_key.assign(key);
    m_last_low = hash.low64;
    m_last_high = hash.high64;
    m_have_last_key = true;
    m_last_claim = NO_CLAIM;
    if (!m_slots.empty()) {
        const std::size_t mask = m_slots.size() - 1;
        const std::uint32_t tag = tag_of(m_last_low);
        for (std::size_t i = m_last_low & mask; m_slots[i].claim != 0; i = (i + 1) & mask) {
            if (m_slots[i].tag != tag) {
                continue;
            }
            const Claim& claim = m_claims[m_slots[i].claim - 1];
            if (claim.low == m_last_low && claim.high == m_last_high) {
                m_last_claim = m_slots[i].claim - 1;
                break;
            }
        }
    }
    return m_last_claim;
}

void HistoryBuilder::claim_last_key() {
    if (4 * (m_claims.size() + 1) > 3 * m_slots.size()) {
        grow(std::max<std::size_t>(1024, 2 * m_slots.size()));
    }
    m_last_claim = static_cast<std::uint32_t>(m_claims.size());
    m_claims.push_back(
        Claim{m_last_low, m_last_high, static_cast<std::uint32_t>(m_entries.size())});
    place(m_last_claim);
}

void HistoryBuilder::place(std::uint32_t claim) {
    const std::uint64_t low = m_claims[claim].low;
    const std::size_t mask = m_slots.size() - 1;
    std::size_t i = low & mask;
    while (m_slots[i].claim != 0) {
        i = (i + 1) & mask;
    }
    m_slots[i] = Slot{tag_of(low), claim + 1};
}

void HistoryBuilder::grow(std::size_t slots) {
    m_slots = {};
    m_slots.assign(slots, Slot{});
    for (std::uint32_t c = 0; c < m_claims.size(); ++c) {
        place(c);
    }
}

std::uint32_t HistoryBuilder::text_number(std::string_view text, RecentText& recent) {
    if (recent.set && recent.text == text) {
        return recent.number;
    }
    auto it = m_text_numbers.find(std::string(text));
    if (it == m_text_numbers.end()) {
        it = m_text_numbers.emplace(std::string(text), static_cast<std::uint32_t>(m_texts.size()))
                 .first;
        m_texts.emplace_back(text);
    }
    recent.text.assign(text);
    recent.number = it->second;
    recent.set = true;
    return it->second;
}

std::optional<HistoryEntry> HistoryBuilder::entry_of(const IndexedLine& line) {
    if (!line.has_entry || !line.time) {
        return std::nullopt;
    }
    HistoryEntry entry;
    entry.utc_us = line.time->utc_us;
    entry.offset_s = line.time->offset_s;
    entry.tokens = line.tokens;
    try {
        if (m_mode == core::CostMode::CACHED && line.carried != IndexedLine::Carried::none) {
            if (line.carried == IndexedLine::Carried::invalid) {
                throw core::DataError(core::DataError::Kind::bad_value,
                                      "carried cost is not a number");
            }
            entry.cost_usd = line.carried_value;
        } else {
            entry.cost_usd = m_pricing.calculate_cost_uncached(line.model, line.tokens);
        }
    } catch (const core::DataError&) {
        return std::nullopt;
    }
    entry.model = text_number(line.model, m_recent_model);
    entry.project = text_number(line.project, m_recent_project);
    return entry;
}

UsageHistory HistoryBuilder::finish(std::string_view filter_models) {
    m_slots = {};
    m_claims = {};
    UsageHistory history;
    history.entries = std::move(m_entries);
    history.texts = std::move(m_texts);
    if (filter_models == "anthropic") {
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
    sort_by_time(history.entries);
    return history;
}

}  // namespace tallyhawk::data
