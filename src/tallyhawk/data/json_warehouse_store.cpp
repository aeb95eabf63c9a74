#include "tallyhawk/data/json_warehouse_store.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "tallyhawk/data/warehouse.h"
#include "tallyhawk/data/warehouse_document.h"
#include "tallyhawk/utils/atomic_file.h"
#include "tallyhawk/utils/file_lock.h"

namespace tallyhawk::data {

namespace fs = std::filesystem;
using utils::Json;

namespace {

// Every refresh of a dashboard with the warehouse on upserts the same entries again. An upsert
// whose records all equal those of this process's previous upsert into a file that nobody has
// touched since would produce the very text already stored, so it need not read the file at
// all: on a year of history that read is most of the cost.
struct FileStamp {
    std::uintmax_t size = 0;
    fs::file_time_type written{};
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

std::optional<FileStamp> stamp_of(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error) {
        return std::nullopt;
    }
    const auto written = fs::last_write_time(path, error);
    if (error) {
        return std::nullopt;
    }
    return FileStamp{size, written};
}

class Digest {
  public:
    template <typename Value>
    Digest& operator<<(const Value& value) {
        const std::size_t hash = std::hash<Value>{}(value);
        m_value ^= hash + 0x9e3779b97f4a7c15ULL + (m_value << 6) + (m_value >> 2);
        return *this;
    }
    Digest& operator<<(const std::optional<std::string>& text) {
        return text ? (*this << true << std::string_view(*text)) : (*this << false);
    }
    Digest& operator<<(const std::optional<utils::SharedText>& text) {
        return text ? (*this << true << std::string_view(text->str())) : (*this << false);
    }
    Digest& operator<<(const WarehouseSource& source) {
        return *this << std::string_view(source.kind.str()) << source.account;
    }
    std::size_t value() const { return m_value; }

  private:
    std::size_t m_value = 0;
};

std::size_t digest_of(const WarehouseRecord& r) {
    if (r.stored_as) {
        return std::hash<std::string>{}(utils::write_json(*r.stored_as, utils::JsonStyle::compact));
    }
    Digest digest;
    digest << r.timestamp << r.day << r.project << r.model << std::string_view(r.message_id)
           << std::string_view(r.request_id) << r.source << r.input_tokens << r.output_tokens
           << r.cache_creation_tokens << r.cache_read_tokens << r.total_tokens << r.cost_usd;
    return digest.value();
}

std::size_t digest_of(const WarehouseLimitRecord& e) {
    if (e.stored_as) {
        return std::hash<std::string>{}(utils::write_json(*e.stored_as, utils::JsonStyle::compact));
    }
    Digest digest;
    digest << e.type << e.timestamp << e.reset_time << e.project << e.content << e.source;
    return digest.value();
}

// One digest of a whole upsert's records, whatever their order: a dashboard upserts the
// whole history, and a digest per record would keep a year of keys in memory.
struct RecordsDigest {
    std::size_t count = 0;
    std::size_t sum = 0;
    friend bool operator==(const RecordsDigest&, const RecordsDigest&) = default;
};

template <typename Record>
RecordsDigest digest_all(const std::vector<Record>& records) {
    RecordsDigest all;
    all.count = records.size();
    for (const Record& record : records) {
        Digest one;
        one << (record.key ? std::string_view(*record.key) : std::string_view())
            << digest_of(record);
        all.sum += one.value();
    }
    return all;
}

struct UpsertMemo {
    FileStamp stamp;
    std::string oldest_day;  // of the stored entries; empty for limit events
    RecordsDigest records;
};

class UpsertMemos {
  public:
    static UpsertMemos& instance() {
        static UpsertMemos memos;
        return memos;
    }

    // True when `records` are none or exactly those of the last upsert into `path` and the
    // file is still the one written then; `cutoff` (entries only) must drop nothing stored.
    bool covers(const std::string& slot, const fs::path& path, const RecordsDigest& records,
                const std::optional<std::string>& cutoff) {
        const std::lock_guard lock(m_mutex);
        const auto memo = m_memos.find(slot);
        if (memo == m_memos.end() || stamp_of(path) != memo->second.stamp) {
            return false;
        }
        if (cutoff && memo->second.oldest_day < *cutoff) {
            return false;
        }
        return records.count == 0 || memo->second.records == records;
    }

    // Called once `path` holds exactly the text an upsert of `records` produced.
    void remember(const std::string& slot, const fs::path& path, RecordsDigest records,
                  std::string oldest_day) {
        const std::lock_guard lock(m_mutex);
        if (const auto stamp = stamp_of(path)) {
            m_memos[slot] = UpsertMemo{*stamp, std::move(oldest_day), records};
        } else {
            m_memos.erase(slot);
        }
    }

    void forget(const std::string& slot) {
        const std::lock_guard lock(m_mutex);
        m_memos.erase(slot);
    }

  private:
    std::mutex m_mutex;
    std::map<std::string, UpsertMemo> m_memos;
};

// usage.json.lock beside usage.json: every upsert holds it from load to rename, so two
// processes that upsert at once cannot drop each other's new records.
fs::path lock_path(const fs::path& path) {
    fs::path lock = path;
    lock += ".lock";
    return lock;
}

std::string memo_slot(const fs::path& path, std::string_view section) {
    return std::string(section) + '\n' + path.lexically_normal().string();
}

// Whether each of `items` is replaced by a later one of the same key. An open-addressed table
// of positions finds the repeated keys without a map of a year of key texts; it holds twice
// as many slots as items, and each slot keeps bits of its key's hash, so a lookup rarely
// looks at another item's key.
template <typename Item>
std::vector<bool> replaced_by_later(const std::vector<const Item*>& items,
                                    const std::vector<bool>& usable) {
    struct Slot {
        std::uint32_t index = std::numeric_limits<std::uint32_t>::max();
        std::uint32_t tag = 0;
        bool is_free() const { return index == std::numeric_limits<std::uint32_t>::max(); }
    };
    std::size_t capacity = 16;
    while (capacity < items.size() * 2) {
        capacity *= 2;
    }
    std::vector<Slot> slots(capacity);
    std::vector<bool> replaced(items.size(), false);
    for (std::uint32_t i = 0; i < items.size(); ++i) {
        if (!usable[i]) {
            continue;
        }
        const std::string_view key = *items[i]->key;
        const std::uint64_t hash = std::hash<std::string_view>{}(key);
        const auto tag = static_cast<std::uint32_t>(hash >> 32);
        std::size_t at = hash & (capacity - 1);
        while (!slots[at].is_free() &&
               (slots[at].tag != tag || *items[slots[at].index]->key != key)) {
            at = (at + 1) & (capacity - 1);
        }
        if (!slots[at].is_free()) {
            replaced[slots[at].index] = true;
        }
        slots[at] = Slot{i, tag};
    }
    return replaced;
}

// The elements an upsert keeps: the usable ones of `items`, one per key (the later one of the
// same key wins), each passing `keep`, in the order `less` gives. The first `stored` items are
// the stored ones, which an upsert left in order already.
template <typename Item, typename Keep, typename Less>
std::vector<const Item*> kept_in_order(const std::vector<const Item*>& items, std::size_t stored,
                                       Keep keep, Less less) {
    std::vector<bool> usable(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        usable[i] = is_usable(*items[i]);
    }
    const std::vector<bool> replaced = replaced_by_later(items, usable);
    std::vector<const Item*> kept;
    kept.reserve(items.size());
    std::size_t kept_stored = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (usable[i] && !replaced[i] && keep(*items[i])) {
            kept.push_back(items[i]);
            kept_stored += i < stored ? 1 : 0;
        }
    }
    const auto by_order = [&](const Item* a, const Item* b) { return less(*a, *b); };
    const auto fresh = kept.begin() + static_cast<std::ptrdiff_t>(kept_stored);
    if (std::is_sorted(kept.begin(), fresh, by_order)) {
        // New records mostly belong after all stored ones: only the stored ones after the
        // first new one take part in the merge.
        std::sort(fresh, kept.end(), by_order);
        const auto from =
            fresh == kept.end() ? fresh : std::upper_bound(kept.begin(), fresh, *fresh, by_order);
        std::inplace_merge(from, fresh, kept.end(), by_order);
    } else {
        std::sort(kept.begin(), kept.end(), by_order);
    }
    return kept;
}

template <typename Item>
std::vector<const Item*> stored_then_new(const std::vector<Item>& stored,
                                         const std::vector<Item>& fresh) {
    std::vector<const Item*> all;
    all.reserve(stored.size() + fresh.size());
    for (const Item& item : stored) {
        all.push_back(&item);
    }
    for (const Item& item : fresh) {
        all.push_back(&item);
    }
    return all;
}

}  // namespace

JsonWarehouseStore::JsonWarehouseStore(fs::path path, std::chrono::milliseconds lock_wait)
    : m_path(std::move(path)), m_lock_wait(lock_wait) {}

utils::FileLock JsonWarehouseStore::lock_store() const {
    try {
        return utils::FileLock(lock_path(m_path), m_lock_wait);
    } catch (const utils::FileLockBusy&) {
        throw WarehouseError("Warehouse file is locked by another process (warehouse file " +
                             m_path.string() + ")");
    }
}

WarehouseContents JsonWarehouseStore::load(const RecordParts& /*parts*/) const {
    return read_warehouse_document(m_path);
}

void JsonWarehouseStore::upsert_records(const std::vector<WarehouseRecord>& records,
                                        const std::optional<std::string>& cutoff_day) {
    const RecordsDigest digests = digest_all(records);
    const std::string slot = memo_slot(m_path, "records");
    auto& memos = UpsertMemos::instance();
    if (memos.covers(slot, m_path, digests, cutoff_day)) {
        return;
    }
    memos.forget(slot);

    const utils::FileLock lock = lock_store();
    const WarehouseContents contents = read_warehouse_document(m_path);
    const std::vector<const WarehouseRecord*> kept = kept_in_order(
        stored_then_new(contents.records, records), contents.records.size(),
        [&](const WarehouseRecord& record) {
            return !cutoff_day || (record.day ? std::string_view(record.day->str())
                                              : std::string_view()) >= *cutoff_day;
        },
        record_order_less);
    std::string oldest_day;
    if (!kept.empty() && kept.front()->day) {
        oldest_day = kept.front()->day->str();
    }
    // A text with another number of records than the file's cannot be the file's text.
    write_warehouse_document(m_path, kept, contents.limit_events,
                             kept.size() == contents.records.size());
    memos.remember(slot, m_path, digests, std::move(oldest_day));
}

void JsonWarehouseStore::upsert_limit_events(const std::vector<WarehouseLimitRecord>& events) {
    const RecordsDigest digests = digest_all(events);
    const std::string slot = memo_slot(m_path, "limit_events");
    auto& memos = UpsertMemos::instance();
    if (memos.covers(slot, m_path, digests, std::nullopt)) {
        return;
    }
    memos.forget(slot);

    const utils::FileLock lock = lock_store();
    const WarehouseContents contents = read_warehouse_document(m_path);
    std::vector<WarehouseLimitRecord> sorted;
    for (const WarehouseLimitRecord* event : kept_in_order(
             stored_then_new(contents.limit_events, events), contents.limit_events.size(),
             [](const WarehouseLimitRecord&) { return true; }, limit_order_less)) {
        sorted.push_back(*event);
    }
    // Records stay exactly as stored, in stored order.
    std::vector<const WarehouseRecord*> records;
    records.reserve(contents.records.size());
    for (const WarehouseRecord& record : contents.records) {
        records.push_back(&record);
    }
    write_warehouse_document(m_path, records, sorted,
                             sorted.size() == contents.limit_events.size());
    memos.remember(slot, m_path, digests, std::string());
}

}  // namespace tallyhawk::data
