#include "tallyhawk/data/warehouse.h"

#include <openssl/evp.h>

#include <date/date.h>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <system_error>
#include <tuple>
#include <unordered_map>

#include "tallyhawk/utils/atomic_file.h"
#include "tallyhawk/utils/file_lock.h"
#include "tallyhawk/utils/iso8601.h"
#include "tallyhawk/utils/numbers.h"
#include "tallyhawk/utils/shared_library.h"

namespace tallyhawk::data {

namespace fs = std::filesystem;
using utils::Instant;
using utils::Json;

namespace {

const std::string NONE_TEXT = "None";

std::string utc_iso(const Instant& instant) {
    return utils::to_iso(instant.as_utc());
}

std::string join_key(std::initializer_list<std::string_view> parts) {
    std::string joined;
    bool first = true;
    for (const auto part : parts) {
        if (!first) {
            joined.push_back('|');
        }
        first = false;
        joined.append(part);
    }
    return joined;
}

Json source_object(const std::optional<std::string>& kind,
                   const std::optional<std::string>& account) {
    Json source = Json::object();
    source["kind"] = kind.value_or("unknown");
    source["account"] = account ? Json(*account) : Json(nullptr);
    return source;
}

[[noreturn]] void bad_timestamp() {
    throw WarehouseError("Expected datetime or ISO timestamp string");
}

std::string cutoff_day(const Instant& now, int retention_days) {
    const auto today = std::chrono::floor<std::chrono::days>(now.utc());
    const date::year_month_day cutoff{date::sys_days{today.time_since_epoch()} -
                                      date::days{retention_days}};
    return date::format("%F", cutoff);
}

// Whether every reader of the store can use a stored element: an object with a text key whose
// number fields can be read; a limit event also needs its text timestamp, by which events are
// sorted.
bool is_usable_record(const Json& element) {
    if (!element.is_object() || !utils::json_member(element, "key").is_string()) {
        return false;
    }
    try {
        for (const char* field : {"input_tokens", "output_tokens", "cache_creation_tokens",
                                  "cache_read_tokens", "total_tokens"}) {
            stored_integer(element, field);
        }
        stored_real(element, "cost_usd");
    } catch (const WarehouseError&) {
        return false;
    }
    return true;
}

bool is_usable_event(const Json& element) {
    return is_usable_record(element) && utils::json_member(element, "timestamp").is_string();
}

// Stored elements that are usable, indexed by their key in stored order.
struct KeyedRecords {
    std::vector<Json> records;
    std::unordered_map<std::string, std::size_t> index;

    void put(Json record) {
        const std::string key = record["key"].get<std::string>();
        const auto [it, inserted] = index.try_emplace(key, records.size());
        if (inserted) {
            records.push_back(std::move(record));
        } else {
            records[it->second] = std::move(record);
        }
    }

    // Elements that `usable` refuses are malformed and left out (the upsert drops them).
    static KeyedRecords from(Json& stored, bool (*usable)(const Json&)) {
        KeyedRecords keyed;
        keyed.records.reserve(stored.size());
        for (Json& element : stored) {
            if (usable(element)) {
                keyed.put(std::move(element));
            }
        }
        return keyed;
    }
};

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

std::size_t digest_of(const Json& record) {
    return std::hash<std::string>{}(utils::write_json(record, utils::JsonStyle::compact));
}

// The stored forms of what an upsert brings, and their digests.
template <typename Item>
std::pair<std::vector<Json>, RecordDigests> fresh_records(const std::vector<Item>& items,
                                                          Json (*to_record)(const Item&)) {
    std::vector<Json> records;
    records.reserve(items.size());
    RecordDigests digests;
    for (const auto& item : items) {
        records.push_back(to_record(item));
        digests[records.back()["key"].get<std::string>()] = digest_of(records.back());
    }
    return {std::move(records), std::move(digests)};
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

// Sorts records by the key `key_of` gives, computed once per record.
template <typename KeyOf>
void sort_records(std::vector<Json>& records, KeyOf key_of) {
    using Key = decltype(key_of(records.front()));
    std::vector<std::pair<Key, std::size_t>> keys;
    keys.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        keys.emplace_back(key_of(records[i]), i);
    }
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Json> sorted;
    sorted.reserve(records.size());
    for (const auto& key : keys) {
        sorted.push_back(std::move(records[key.second]));
    }
    records = std::move(sorted);
}

std::string_view text_view(const Json& object, const char* key) {
    const auto it = object.find(key);
    return (it != object.end() && it->is_string())
               ? std::string_view(it->get_ref<const std::string&>())
               : std::string_view();
}

std::string project_of_event(const Json& event) {
    const auto trimmed_text = [](const Json& value) -> std::optional<std::string> {
        if (!value.is_string()) {
            return std::nullopt;
        }
        const std::string& text = value.get_ref<const std::string&>();
        const auto first = text.find_first_not_of(" \t\r\n\f\v");
        if (first == std::string::npos) {
            return std::nullopt;
        }
        const auto last = text.find_last_not_of(" \t\r\n\f\v");
        return text.substr(first, last - first + 1);
    };
    if (const auto it = event.find("project"); it != event.end()) {
        if (auto project = trimmed_text(*it)) {
            return *project;
        }
    }
    const auto raw = event.find("raw_data");
    if (raw != event.end() && raw->is_object()) {
        for (const char* key : {"cwd", "project", "project_path", "projectPath"}) {
            if (const auto it = raw->find(key); it != raw->end()) {
                if (auto project = trimmed_text(*it)) {
                    return *project;
                }
            }
        }
    }
    return "unknown";
}

std::string event_time_text(const Json& value) {
    if (!value.is_string()) {
        bad_timestamp();
    }
    return utc_iso(parse_store_timestamp(value.get_ref<const std::string&>()));
}

}  // namespace

fs::path default_warehouse_path(const fs::path& home) {
    return utils::config_dir(home) / "warehouse" / "usage.json";
}

namespace {

// libcrypto is opened on first use: only the opt-in warehouse hashes, and linking it would
// load it into every start of the program, the status-line hook included.
struct CryptoApi {
    decltype(&EVP_Digest) digest;
    decltype(&EVP_sha256) sha256;
};

std::optional<utils::SharedLibrary> open_crypto() {
#if defined(_WIN32)
    return utils::SharedLibrary::open_first({"libcrypto-3-x64.dll", "libcrypto-3.dll"});
#elif defined(__APPLE__)
    return utils::SharedLibrary::open_first({"libcrypto.3.dylib", "libcrypto.dylib"});
#else
    return utils::SharedLibrary::open_first({"libcrypto.so.3", "libcrypto.so"});
#endif
}

std::optional<CryptoApi> load_crypto() {
    const auto library = open_crypto();
    CryptoApi api{};
    if (library && library->bind("EVP_Digest", api.digest) &&
        library->bind("EVP_sha256", api.sha256)) {
        return api;
    }
    return std::nullopt;
}

const CryptoApi& crypto_api() {
    static const std::optional<CryptoApi> api = load_crypto();
    if (!api) {
        throw std::runtime_error("libcrypto is not available, so warehouse keys cannot be made");
    }
    return *api;
}

}  // namespace

std::string sha256_hex(std::string_view text) {
    const CryptoApi& crypto = crypto_api();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (crypto.digest(text.data(), text.size(), digest, &length, crypto.sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 digest failed");
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(HEX[digest[i] >> 4]);
        hex.push_back(HEX[digest[i] & 0x0F]);
    }
    return hex;
}

Instant parse_store_timestamp(std::string_view text) {
    const auto parsed = utils::read_iso8601(text, utils::iso_forms::STORED);
    if (!parsed) {
        bad_timestamp();
    }
    return parsed->instant();
}

std::string stored_text(const Json& record, const char* key, const std::string& fallback) {
    const auto it = record.find(key);
    return (it != record.end() && it->is_string()) ? it->get<std::string>() : fallback;
}

std::int64_t stored_integer(const Json& record, const char* key) {
    const Json& value = utils::json_member(record, key);
    if (value.is_null()) {
        return 0;
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
    }
    if (!value.is_number()) {
        throw WarehouseError(std::string("Warehouse record field ") + key + " is not a number");
    }
    if (const auto integer = utils::json_int64(value)) {
        return *integer;
    }
    throw WarehouseError(std::string("Warehouse record field ") + key + " is out of range");
}

double stored_real(const Json& record, const char* key) {
    const Json& value = utils::json_member(record, key);
    if (value.is_null()) {
        return 0.0;
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? 1.0 : 0.0;
    }
    if (!value.is_number()) {
        throw WarehouseError(std::string("Warehouse record field ") + key + " is not a number");
    }
    return value.get<double>();
}

Json entry_to_record(const core::UsageEntry& entry) {
    const std::string timestamp = utc_iso(entry.timestamp);
    const std::string project = entry.project.empty() ? "unknown" : entry.project.str();
    const std::string model = entry.model.empty() ? "unknown" : entry.model.str();
    const std::optional<std::string> kind =
        entry.source.kind.empty() ? std::nullopt : std::optional(entry.source.kind.str());
    const std::optional<std::string> account =
        entry.source.account ? std::optional(entry.source.account->str()) : std::nullopt;
    Json record = Json::object();
    record["record_version"] = WAREHOUSE_RECORD_VERSION;
    record["timestamp"] = timestamp;
    record["day"] = timestamp.substr(0, 10);
    record["project"] = project;
    record["model"] = model;
    record["message_id"] = entry.message_id;
    record["request_id"] = entry.request_id;
    record["source"] = source_object(kind, account);
    record["input_tokens"] = entry.input_tokens;
    record["output_tokens"] = entry.output_tokens;
    record["cache_creation_tokens"] = entry.cache_creation_tokens;
    record["cache_read_tokens"] = entry.cache_read_tokens;
    record["total_tokens"] =
        utils::saturating_sum({entry.input_tokens, entry.output_tokens, entry.cache_creation_tokens,
                               entry.cache_read_tokens});
    record["cost_usd"] = entry.cost_usd;
    record["key"] =
        sha256_hex(join_key({kind.value_or(NONE_TEXT), account.value_or(NONE_TEXT), timestamp,
                             project, model, entry.message_id, entry.request_id}));
    return record;
}

Json limit_event_to_record(const Json& event) {
    const std::string timestamp = event_time_text(event.value("timestamp", Json()));
    Json reset = nullptr;
    if (const auto it = event.find("reset_time");
        it != event.end() && !it->is_null() &&
        !(it->is_string() && it->get_ref<const std::string&>().empty())) {
        reset = event_time_text(*it);
    }
    std::optional<std::string> kind, account;
    if (const auto it = event.find("source"); it != event.end() && it->is_object()) {
        if (const auto k = it->find("kind"); k != it->end() && k->is_string()) {
            kind = k->get<std::string>();
        }
        if (const auto a = it->find("account"); a != it->end() && a->is_string()) {
            account = a->get<std::string>();
        }
    }
    const std::string type = stored_text(event, "type", "");
    const std::string content = stored_text(event, "content", "");
    Json record = Json::object();
    record["record_version"] = WAREHOUSE_RECORD_VERSION;
    record["type"] = type.empty() ? "limit" : type;
    record["timestamp"] = timestamp;
    record["reset_time"] = reset;
    record["project"] = project_of_event(event);
    record["content"] = content;
    record["source"] = source_object(kind, account);
    record["key"] = sha256_hex(join_key(
        {kind.value_or(NONE_TEXT), account.value_or(NONE_TEXT), timestamp, type, content}));
    return record;
}

UsageWarehouse::UsageWarehouse(const fs::path& path, int retention_days)
    : m_path(utils::expand_user(path.string())), m_retention_days(retention_days) {
    if (retention_days < 1) {
        throw std::invalid_argument("retention_days must be >= 1");
    }
}

std::pair<Json, std::string> UsageWarehouse::load_with_text() const {
    Json document = Json::object();
    document["schema_version"] = WAREHOUSE_SCHEMA_VERSION;
    document["records"] = Json::array();
    document["limit_events"] = Json::array();
    if (!fs::exists(m_path)) {
        return {std::move(document), std::string()};
    }
    std::string text = utils::read_file(m_path);
    Json stored;
    try {
        stored = utils::parse_json(text, utils::MAX_JSON_DEPTH);
    } catch (const Json::exception& error) {  // also a number too large for a double
        throw WarehouseError(std::string("Warehouse file is not valid JSON: ") + error.what());
    } catch (const utils::JsonDepthError& error) {
        throw WarehouseError(std::string("Warehouse file is not valid JSON: ") + error.what());
    }
    if (!stored.is_object()) {
        throw WarehouseError("Warehouse document must be a JSON object");
    }
    const auto version = stored.find("schema_version");
    if (version == stored.end() || !version->is_string() || *version != WAREHOUSE_SCHEMA_VERSION) {
        const std::string shown = version == stored.end() ? NONE_TEXT
                                  : version->is_string()
                                      ? version->get<std::string>()
                                      : utils::write_json(*version, utils::JsonStyle::compact);
        throw WarehouseError("Unsupported warehouse schema_version: " + shown);
    }
    const auto records = stored.find("records");
    if (records == stored.end() || !records->is_array()) {
        throw WarehouseError("Warehouse records must be a list");
    }
    const auto events = stored.find("limit_events");
    if (events != stored.end() && !events->is_array()) {
        throw WarehouseError("Warehouse limit_events must be a list");
    }
    document["records"] = std::move(*records);
    if (events != stored.end()) {
        document["limit_events"] = std::move(*events);
    }
    return {std::move(document), std::move(text)};
}

Json UsageWarehouse::load() const {
    return load_with_text().first;
}

void UsageWarehouse::write(const Json& document, const std::string& loaded_text) const {
    const std::string text = utils::write_json(document, utils::JsonStyle::pretty);
    // Upserts run on every refresh; most of them change nothing, so leave the file alone then.
    if (!loaded_text.empty() && text == loaded_text) {
        return;
    }
    utils::write_file_atomically(m_path, text);
}

void UsageWarehouse::upsert_entries(const std::vector<core::UsageEntry>& entries,
                                    std::optional<Instant> now) {
    auto [fresh, digests] = fresh_records(entries, entry_to_record);
    const std::string cutoff = cutoff_day(now.value_or(utils::now_utc()), m_retention_days);
    const std::string slot = memo_slot(m_path, "records");
    auto& memos = UpsertMemos::instance();
    if (memos.covers(slot, m_path, digests, cutoff)) {
        return;
    }
    memos.forget(slot);

    const utils::FileLock lock(lock_path(m_path));
    auto [document, loaded_text] = load_with_text();
    KeyedRecords keyed = KeyedRecords::from(document["records"], is_usable_record);
    for (auto& record : fresh) {
        keyed.put(std::move(record));
    }
    std::vector<Json> kept;
    kept.reserve(keyed.records.size());
    for (Json& record : keyed.records) {
        if (stored_text(record, "day", "") >= cutoff) {
            kept.push_back(std::move(record));
        }
    }
    // Stored records may lack text fields; they sort as empty text, as the key always exists.
    sort_records(kept, [](const Json& r) {
        return std::make_tuple(text_view(r, "day"), text_view(r, "project"), text_view(r, "model"),
                               text_view(r, "timestamp"),
                               std::string_view(r["key"].get_ref<const std::string&>()));
    });
    std::string oldest_day = kept.empty() ? std::string() : stored_text(kept.front(), "day", "");
    document["records"] = Json(std::move(kept));
    write(document, loaded_text);
    memos.remember(slot, m_path, std::move(digests), std::move(oldest_day));
}

void UsageWarehouse::upsert_limit_events(const std::vector<Json>& events) {
    auto [fresh, digests] = fresh_records(events, limit_event_to_record);
    const std::string slot = memo_slot(m_path, "limit_events");
    auto& memos = UpsertMemos::instance();
    if (memos.covers(slot, m_path, digests, std::nullopt)) {
        return;
    }
    memos.forget(slot);

    const utils::FileLock lock(lock_path(m_path));
    auto [document, loaded_text] = load_with_text();
    KeyedRecords keyed = KeyedRecords::from(document["limit_events"], is_usable_event);
    for (auto& record : fresh) {
        keyed.put(std::move(record));
    }
    sort_records(keyed.records, [](const Json& r) {
        return std::make_pair(text_view(r, "timestamp"), text_view(r, "key"));
    });
    document["limit_events"] = Json(std::move(keyed.records));
    write(document, loaded_text);
    memos.remember(slot, m_path, std::move(digests), std::string());
}

std::vector<Json> UsageWarehouse::query_daily(const DailyFilters& filters) const {
    // (day, project, model, kind, account) -> row; account null and "" are different groups.
    using GroupKey =
        std::tuple<std::string, std::string, std::string, std::string, std::optional<std::string>>;
    std::vector<std::pair<GroupKey, Json>> groups;
    std::map<GroupKey, std::size_t> index;
    const Json document = load();
    for (const Json& record : document["records"]) {
        if (!record.is_object()) {
            continue;
        }
        const Json source = record.value("source", Json::object());
        const std::optional<std::string> account =
            source.is_object() && source.contains("account") && source["account"].is_string()
                ? std::optional(source["account"].get<std::string>())
                : std::nullopt;
        const std::string project = stored_text(record, "project", "unknown");
        const std::string model = stored_text(record, "model", "unknown");
        if ((filters.project && *filters.project != project) ||
            (filters.model && *filters.model != model) ||
            (filters.source_account && filters.source_account != account)) {
            continue;
        }
        const std::string kind =
            source.is_object() ? stored_text(source, "kind", "unknown") : "unknown";
        GroupKey key{stored_text(record, "day", ""), project, model, kind, account};
        auto [it, inserted] = index.try_emplace(key, groups.size());
        if (inserted) {
            Json row = Json::object();
            row["day"] = std::get<0>(key);
            row["project"] = project;
            row["model"] = model;
            row["source_kind"] = kind;
            row["source_account"] = account ? Json(*account) : Json(nullptr);
            for (const char* field : {"input_tokens", "output_tokens", "cache_creation_tokens",
                                      "cache_read_tokens", "total_tokens"}) {
                row[field] = std::int64_t{0};
            }
            row["total_cost"] = 0.0;
            row["entries_count"] = 0;
            groups.emplace_back(key, std::move(row));
        }
        Json& row = groups[it->second].second;
        for (const char* field : {"input_tokens", "output_tokens", "cache_creation_tokens",
                                  "cache_read_tokens", "total_tokens"}) {
            row[field] = utils::saturating_add(row[field].get<std::int64_t>(),
                                               stored_integer(record, field));
        }
        row["total_cost"] = row["total_cost"].get<double>() + stored_real(record, "cost_usd");
        row["entries_count"] = row["entries_count"].get<std::int64_t>() + 1;
    }
    const auto order = [](const GroupKey& k) {
        return std::make_tuple(std::get<0>(k), std::get<1>(k), std::get<2>(k), std::get<3>(k),
                               std::get<4>(k).value_or(""));
    };
    std::stable_sort(groups.begin(), groups.end(),
                     [&](const auto& a, const auto& b) { return order(a.first) < order(b.first); });
    std::vector<Json> rows;
    rows.reserve(groups.size());
    for (auto& [key, row] : groups) {
        row["total_cost"] = utils::round_to(row["total_cost"].get<double>(), 10);
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace tallyhawk::data
