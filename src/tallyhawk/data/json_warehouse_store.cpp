#include "tallyhawk/data/json_warehouse_store.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "tallyhawk/data/warehouse.h"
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

// Records by key, each with a hash of its compact text.
using RecordDigests = std::unordered_map<std::string, std::size_t>;

template <typename Record>
RecordDigests digests_of(const std::vector<Record>& records) {
    RecordDigests digests;
    for (const Record& record : records) {
        digests[record.key.value_or("")] =
            std::hash<std::string>{}(utils::write_json(to_json(record), utils::JsonStyle::compact));
    }
    return digests;
}

struct UpsertMemo {
    FileStamp stamp;
    std::string oldest_day;  // of the stored entries; empty for limit events
    RecordDigests records;
};

class UpsertMemos {
  public:
    static UpsertMemos& instance() {
        static UpsertMemos memos;
        return memos;
    }

    // True when `records` were all stored unchanged by the last upsert into `path` and the
    // file is still the one written then; `cutoff` (entries only) must drop nothing stored.
    bool covers(const std::string& slot, const fs::path& path, const RecordDigests& records,
                const std::optional<std::string>& cutoff) {
        const std::lock_guard lock(m_mutex);
        const auto memo = m_memos.find(slot);
        if (memo == m_memos.end() || stamp_of(path) != memo->second.stamp) {
            return false;
        }
        if (cutoff && memo->second.oldest_day < *cutoff) {
            return false;
        }
        return std::all_of(records.begin(), records.end(), [&](const auto& record) {
            const auto stored = memo->second.records.find(record.first);
            return stored != memo->second.records.end() && stored->second == record.second;
        });
    }

    // Called once `path` holds exactly the text an upsert of `records` produced.
    void remember(const std::string& slot, const fs::path& path, RecordDigests records,
                  std::string oldest_day) {
        const std::lock_guard lock(m_mutex);
        if (const auto stamp = stamp_of(path)) {
            m_memos[slot] = UpsertMemo{*stamp, std::move(oldest_day), std::move(records)};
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

// Usable stored elements, indexed by key in stored order; a later one replaces an earlier.
template <typename Record>
struct KeyedRecords {
    std::vector<Record> records;
    std::unordered_map<std::string, std::size_t> index;

    void put(Record record) {
        const auto [it, inserted] = index.try_emplace(*record.key, records.size());
        if (inserted) {
            records.push_back(std::move(record));
        } else {
            records[it->second] = std::move(record);
        }
    }

    static KeyedRecords from(std::vector<Record>& stored) {
        KeyedRecords keyed;
        keyed.records.reserve(stored.size());
        for (Record& element : stored) {
            if (is_usable(element)) {
                keyed.put(std::move(element));
            }
        }
        return keyed;
    }
};

struct LoadedDocument {
    WarehouseContents contents;
    std::string text;  // empty when there is no file
};

[[noreturn]] void refuse(const fs::path& path, const std::string& message) {
    throw WarehouseError(message + " (warehouse file " + path.string() + ")");
}

LoadedDocument load_document(const fs::path& path) {
    LoadedDocument loaded;
    if (!fs::exists(path)) {
        return loaded;
    }
    loaded.text = utils::read_file(path);
    Json stored;
    try {
        stored = utils::parse_json(loaded.text, utils::MAX_JSON_DEPTH);
    } catch (const Json::exception& error) {  // also a number too large for a double
        refuse(path, std::string("Warehouse file is not valid JSON: ") + error.what());
    } catch (const utils::JsonDepthError& error) {
        refuse(path, std::string("Warehouse file is not valid JSON: ") + error.what());
    }
    if (!stored.is_object()) {
        refuse(path, "Warehouse document must be a JSON object");
    }
    const auto version = stored.find("schema_version");
    if (version == stored.end() || !version->is_string() || *version != WAREHOUSE_SCHEMA_VERSION) {
        const std::string shown = version == stored.end() ? "None"
                                  : version->is_string()
                                      ? version->get<std::string>()
                                      : utils::write_json(*version, utils::JsonStyle::compact);
        refuse(path, "Unsupported warehouse schema_version: " + shown);
    }
    const auto records = stored.find("records");
    if (records == stored.end() || !records->is_array()) {
        refuse(path, "Warehouse records must be a list");
    }
    const auto events = stored.find("limit_events");
    if (events != stored.end() && !events->is_array()) {
        refuse(path, "Warehouse limit_events must be a list");
    }
    loaded.contents.records.reserve(records->size());
    for (const Json& element : *records) {
        loaded.contents.records.push_back(record_from_json(element));
    }
    if (events != stored.end()) {
        for (const Json& element : *events) {
            loaded.contents.limit_events.push_back(limit_record_from_json(element));
        }
    }
    return loaded;
}

void write_document(const fs::path& path, const WarehouseContents& contents,
                    const std::string& loaded_text) {
    Json document = Json::object();
    document["schema_version"] = WAREHOUSE_SCHEMA_VERSION;
    document["records"] = Json::array();
    for (const WarehouseRecord& record : contents.records) {
        document["records"].push_back(to_json(record));
    }
    document["limit_events"] = Json::array();
    for (const WarehouseLimitRecord& event : contents.limit_events) {
        document["limit_events"].push_back(to_json(event));
    }
    const std::string text = utils::write_json(document, utils::JsonStyle::pretty);
    // Upserts run on every refresh; most of them change nothing, so leave the file alone then.
    if (!loaded_text.empty() && text == loaded_text) {
        return;
    }
    utils::write_file_atomically(path, text);
}

}  // namespace

JsonWarehouseStore::JsonWarehouseStore(fs::path path) : m_path(std::move(path)) {}

WarehouseContents JsonWarehouseStore::load() const {
    return load_document(m_path).contents;
}

void JsonWarehouseStore::upsert_records(const std::vector<WarehouseRecord>& records,
                                        const std::optional<std::string>& cutoff_day) {
    RecordDigests digests = digests_of(records);
    const std::string slot = memo_slot(m_path, "records");
    auto& memos = UpsertMemos::instance();
    if (memos.covers(slot, m_path, digests, cutoff_day)) {
        return;
    }
    memos.forget(slot);

    const utils::FileLock lock(lock_path(m_path));
    LoadedDocument loaded = load_document(m_path);
    auto keyed = KeyedRecords<WarehouseRecord>::from(loaded.contents.records);
    for (const WarehouseRecord& record : records) {
        keyed.put(record);
    }
    std::vector<WarehouseRecord> kept;
    kept.reserve(keyed.records.size());
    for (WarehouseRecord& record : keyed.records) {
        if (!cutoff_day || (record.day ? record.day->str() : std::string()) >= *cutoff_day) {
            kept.push_back(std::move(record));
        }
    }
    std::sort(kept.begin(), kept.end(), record_order_less);
    std::string oldest_day =
        kept.empty() || !kept.front().day ? std::string() : kept.front().day->str();
    loaded.contents.records = std::move(kept);
    write_document(m_path, loaded.contents, loaded.text);
    memos.remember(slot, m_path, std::move(digests), std::move(oldest_day));
}

void JsonWarehouseStore::upsert_limit_events(const std::vector<WarehouseLimitRecord>& events) {
    RecordDigests digests = digests_of(events);
    const std::string slot = memo_slot(m_path, "limit_events");
    auto& memos = UpsertMemos::instance();
    if (memos.covers(slot, m_path, digests, std::nullopt)) {
        return;
    }
    memos.forget(slot);

    const utils::FileLock lock(lock_path(m_path));
    LoadedDocument loaded = load_document(m_path);
    auto keyed = KeyedRecords<WarehouseLimitRecord>::from(loaded.contents.limit_events);
    for (const WarehouseLimitRecord& event : events) {
        keyed.put(event);
    }
    std::sort(keyed.records.begin(), keyed.records.end(), limit_order_less);
    loaded.contents.limit_events = std::move(keyed.records);
    write_document(m_path, loaded.contents, loaded.text);
    memos.remember(slot, m_path, std::move(digests), std::string());
}

}  // namespace tallyhawk::data
