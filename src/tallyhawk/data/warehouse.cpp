/*
 * Turns usage entries and limit events into stored records and reads numbers, texts and timestamps
 * back out of them. UsageWarehouse expands the path, opens the store that open_warehouse_store
 * picks for it, and hands loads and upserts on to that store; an entry upsert also passes the
 * retention cut-off day for the current or given time. SHA-256 comes from libcrypto, which is
 * looked up at run time the first time a hash is needed. query_daily reads the store's contents on
 * each call and sums token counts and costs per day, project, model, source kind and account.
 */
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

// Thrown for any text that read_iso8601 rejects under the stored forms.
[[noreturn]] void bad_timestamp() {
    throw WarehouseError("Expected datetime or ISO timestamp string");
}

}  // namespace

fs::path default_warehouse_path(const fs::path& home) {
    return utils::config_dir(home) / "warehouse" / "usage.json";
}

namespace {

// libcrypto is opened on first use: only the opt-in warehouse hashes, and linking it would
// load it into every start of the program, the status-line hook included.
struct CryptoApi {
    // The pointer types come from the OpenSSL declarations, so a signature that differs from the
    // header will not compile.
    decltype(&EVP_Digest) digest;
    decltype(&EVP_sha256) sha256;
};

// Names are tried in the order listed, so the versioned name wins over the plain one.
std::optional<utils::SharedLibrary> open_crypto() {
#if defined(_WIN32)
    return utils::SharedLibrary::open_first({"libcrypto-3-x64.dll", "libcrypto-3.dll"});
#elif defined(__APPLE__)
    return utils::SharedLibrary::open_first({"libcrypto.3.dylib", "libcrypto.dylib"});
#else
    return utils::SharedLibrary::open_first({"libcrypto.so.3", "libcrypto.so"});
#endif
}

// nullopt when no library opens or when either symbol cannot be bound; both are needed before the
// API is usable.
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
    // A function-local static, so the load is tried once per process; after a failed load it is
    // not tried again, and every call throws.
    static const std::optional<CryptoApi> api = load_crypto();
    if (!api) {
        throw std::runtime_error("libcrypto is not available, so warehouse keys cannot be made");
    }
    return *api;
}

}  // namespace

// Each digest byte becomes two lowercase hex digits, high nibble first: byte 0xA5 gives "a5", so a
// 32-byte SHA-256 digest gives 64 characters.
std::string sha256_hex(std::string_view text) {
    const CryptoApi& crypto = crypto_api();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // EVP_Digest reports success with 1; any other result throws, and no partial hex is returned.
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
    // Only the forms in iso_forms::STORED are accepted; any other text throws WarehouseError.
    const auto parsed = utils::read_iso8601(text, utils::iso_forms::STORED);
    if (!parsed) {
        bad_timestamp();
    }
    return parsed->instant();
}

std::string stored_text(const Json& record, const char* key, const std::string& fallback) {
    const auto it = record.find(key);
    // A member that exists but is not a string (a number, null, an object) also gives the
    // fallback.
    return (it != record.end() && it->is_string()) ? it->get<std::string>() : fallback;
}

std::int64_t stored_integer(const Json& record, const char* key) {
    const Json& value = utils::json_member(record, key);
    // Checks run in this order: null gives 0, a boolean gives 0 or 1, a non-number throws, and a
    // number that json_int64 cannot give as an int64 throws an out-of-range error.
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

// Same checks as stored_integer, but with no range test: the number is read straight as a double.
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
    return to_json(record_of_entry(entry));
}

Json limit_event_to_record(const Json& event) {
    return to_json(record_of_limit_event(event));
}

std::string retention_cutoff_day(const Instant& now, int retention_days) {
    // Flooring to whole days drops the time of day, so the cut-off depends only on the UTC date:
    // with retention 1, any time on a day gives the day before.
    const auto today = std::chrono::floor<std::chrono::days>(now.utc());
    const date::year_month_day cutoff{date::sys_days{today.time_since_epoch()} -
                                      date::days{retention_days}};
    return date::format("%F", cutoff);
}

UsageWarehouse::UsageWarehouse(const fs::path& path, int retention_days)
    : m_path(utils::expand_user(path.string())), m_retention_days(retention_days) {
    // The check comes after the members are set but before the store opens, so an invalid
    // retention never opens a store.
    if (retention_days < 1) {
        throw std::invalid_argument("retention_days must be >= 1");
    }
    m_store = open_warehouse_store(m_path);
}

WarehouseContents UsageWarehouse::contents(const RecordParts& parts) const {
    return m_store->load(parts);
}

Json UsageWarehouse::load() const {
    // The document is rebuilt from the typed contents rather than from the file text, and
    // schema_version is always the constant.
    const WarehouseContents contents = m_store->load();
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
    return document;
}

void UsageWarehouse::upsert_entries(const std::vector<core::UsageEntry>& entries,
                                    std::optional<Instant> now) {
    std::vector<WarehouseRecord> records;
    records.reserve(entries.size());
    for (const core::UsageEntry& entry : entries) {
        records.push_back(record_of_entry(entry));
    }
    // The cut-off is worked out on each call from `now`, or from the current time when none is
    // given.
    m_store->upsert_records(records,
                            retention_cutoff_day(now.value_or(utils::now_utc()), m_retention_days));
}

void UsageWarehouse::upsert_limit_events(const std::vector<Json>& events) {
    std::vector<WarehouseLimitRecord> records;
    records.reserve(events.size());
    for (const Json& event : events) {
        records.push_back(record_of_limit_event(event));
    }
    m_store->upsert_limit_events(records);
}

std::vector<Json> UsageWarehouse::query_daily(const DailyFilters& filters) const {
    // (day, project, model, kind, account) -> row; account null and "" are different groups.
    using GroupKey =
        std::tuple<std::string, std::string, std::string, std::string, std::optional<std::string>>;
    // One row being summed; tokens[i] lines up with NUMBERS[i].
    struct Group {
        GroupKey key;
        std::int64_t tokens[5] = {0, 0, 0, 0, 0};
        double cost = 0.0;
        std::int64_t entries = 0;
    };
    constexpr RecordNumber NUMBERS[] = {RecordNumber::input_tokens, RecordNumber::output_tokens,
                                        RecordNumber::cache_creation_tokens,
                                        RecordNumber::cache_read_tokens,
                                        RecordNumber::total_tokens};
    std::vector<Group> groups;
    // Maps a key to its position in `groups`, so groups stay in the order first seen until the
    // sort.
    std::map<GroupKey, std::size_t> index;
    for (const WarehouseRecord& record : contents().records) {
        // Records that are not objects are left out of every group.
        if (!record.is_object()) {
            continue;
        }
        const std::optional<std::string> account =
            record.source.account ? std::optional(record.source.account->str()) : std::nullopt;
        const std::string project = record.project ? record.project->str() : "unknown";
        const std::string model = record.model ? record.model->str() : "unknown";
        // The filters compare after the "unknown" defaults are applied, so a filter of "unknown"
        // also matches records with no project or model; an account filter compares optionals, so
        // "" does not match a null account.
        if ((filters.project && *filters.project != project) ||
            (filters.model && *filters.model != model) ||
            (filters.source_account && filters.source_account != account)) {
            continue;
        }
        // A record without a day is grouped under "".
        GroupKey key{record.day ? record.day->str() : std::string(), project, model,
                     record.source.kind.str(), account};
        const auto [it, inserted] = index.try_emplace(key, groups.size());
        if (inserted) {
            groups.push_back(Group{std::move(key)});
        }
        Group& group = groups[it->second];
        for (std::size_t i = 0; i < std::size(NUMBERS); ++i) {
            // Every count is summed with utils::saturating_add, one field per NUMBERS entry.
            group.tokens[i] =
                utils::saturating_add(group.tokens[i], record_integer(record, NUMBERS[i]));
        }
        group.cost += record_cost(record);
        ++group.entries;
    }
    // A null account sorts as "", so null and "" groups that are otherwise equal compare the same,
    // and stable_sort keeps them in the order first seen.
    const auto order = [](const GroupKey& k) {
        return std::make_tuple(std::get<0>(k), std::get<1>(k), std::get<2>(k), std::get<3>(k),
                               std::get<4>(k).value_or(""));
    };
    std::stable_sort(groups.begin(), groups.end(),
                     [&](const Group& a, const Group& b) { return order(a.key) < order(b.key); });
    std::vector<Json> rows;
    rows.reserve(groups.size());
    for (const Group& group : groups) {
        Json row = Json::object();
        row["day"] = std::get<0>(group.key);
        row["project"] = std::get<1>(group.key);
        row["model"] = std::get<2>(group.key);
        row["source_kind"] = std::get<3>(group.key);
        const auto& account = std::get<4>(group.key);
        // The group key keeps null apart from "", so the row shows null where the records had
        // none.
        row["source_account"] = account ? Json(*account) : Json(nullptr);
        for (std::size_t i = 0; i < std::size(NUMBERS); ++i) {
            row[field_name(NUMBERS[i])] = group.tokens[i];
        }
        row["total_cost"] = utils::round_to(group.cost, 10);
        row["entries_count"] = group.entries;
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace tallyhawk::data
