#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tallyhawk/core/models.h"
#include "tallyhawk/utils/json.h"
#include "tallyhawk/utils/shared_text.h"

namespace tallyhawk::data {

inline constexpr std::string_view WAREHOUSE_SCHEMA_VERSION = "1.0";
inline constexpr int WAREHOUSE_RECORD_VERSION = 1;

// A warehouse document or value that cannot be used as stored. Derives from
// std::invalid_argument so callers treat it as a data-format failure, not an I/O one.
class WarehouseError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// "unknown", shared by every record that carries it.
const utils::SharedText& unknown_text();

// Where a stored record or limit event came from.
struct WarehouseSource {
    utils::SharedText kind = unknown_text();   // "unknown" when none is known
    std::optional<utils::SharedText> account;  // nullopt: JSON null

    friend bool operator==(const WarehouseSource&, const WarehouseSource&) = default;
};

// One stored usage entry. A field that a stored record lacks (or holds with another type) is
// nullopt; each reader decides what that means, as it always did. Texts that repeat across
// records (day, project, model, source) are shared.
struct WarehouseRecord {
    std::optional<std::string> timestamp;  // ISO 8601 in UTC, as stored
    std::optional<utils::SharedText> day;  // YYYY-MM-DD
    std::optional<utils::SharedText> project;
    std::optional<utils::SharedText> model;
    std::string message_id;  // every reader takes a missing id as the empty text
    std::string request_id;
    WarehouseSource source;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t cache_creation_tokens = 0;
    std::int64_t cache_read_tokens = 0;
    std::int64_t total_tokens = 0;
    double cost_usd = 0.0;
    std::optional<std::string> key;  // 64 lowercase hexadecimal digits; nullopt: no text key
    // Only for elements of a JSON document that are not in the form the stores write (edited
    // by hand, or not an object at all): the element as read. It is written back unchanged,
    // and numbers are read from it (see record_integer), so such elements behave exactly as
    // they always did. Stores that only hold well-formed records leave it empty.
    std::shared_ptr<const utils::Json> stored_as;

    bool is_object() const { return !stored_as || stored_as->is_object(); }
};

// One stored limit message; the same conventions as WarehouseRecord.
struct WarehouseLimitRecord {
    std::optional<std::string> type;
    std::optional<std::string> timestamp;   // ISO 8601 in UTC, as stored
    std::optional<std::string> reset_time;  // nullopt: null
    std::optional<utils::SharedText> project;
    std::optional<std::string> content;
    WarehouseSource source;
    std::optional<std::string> key;
    std::shared_ptr<const utils::Json> stored_as;

    bool is_object() const { return !stored_as || stored_as->is_object(); }
};

// What a reader needs of each stored record besides its times, texts and numbers. A store may
// leave out what is not asked for (the database then reads and keeps less; a JSON document is
// read whole either way); the records' order is the same.
struct RecordParts {
    bool keys = true;  // WarehouseRecord::key
    bool ids = true;   // message_id and request_id
};

// Everything a store holds, in stored order.
struct WarehouseContents {
    std::vector<WarehouseRecord> records;
    std::vector<WarehouseLimitRecord> limit_events;
};

// The number fields of a stored record.
enum class RecordNumber {
    input_tokens,
    output_tokens,
    cache_creation_tokens,
    cache_read_tokens,
    total_tokens,
};

// A number field as every reader takes it: for elements kept as read, the rules of
// stored_integer and stored_real (0 when missing, a boolean as 0 or 1, a number cut toward
// zero; WarehouseError for anything else); the typed value otherwise.
std::int64_t record_integer(const WarehouseRecord& record, RecordNumber field);
double record_cost(const WarehouseRecord& record);
const char* field_name(RecordNumber field);

// Whether an upsert keeps a stored element: an object with a text key whose numbers can be
// read; a limit event also needs a text timestamp (events are sorted by it).
bool is_usable(const WarehouseRecord& record);
bool is_usable(const WarehouseLimitRecord& event);

// The order an upsert leaves records in: (day, project, model, timestamp, key), a missing
// text counting as the empty text; and limit events: (timestamp, key).
bool record_order_less(const WarehouseRecord& a, const WarehouseRecord& b);
bool limit_order_less(const WarehouseLimitRecord& a, const WarehouseLimitRecord& b);

// The first bytes of a text as big-endian numbers, a shorter text padded with zero bytes:
// texts whose prefixes differ compare as their prefixes do, so a sort can compare these
// numbers and read the texts only where they tie.
using TextPrefix = std::array<std::uint64_t, 3>;
TextPrefix text_prefix(std::string_view text);

// Puts `records` in record_order_less order (the order of equal records is unspecified, as with
// std::sort); `keys`, when not empty, holds each record's key in its place (records read
// without them). Sorts small keys (ranks of the few distinct days, projects and models, and
// the first bytes of the timestamp) instead of the records, then moves each record once: half
// a million records come out of a database in key order.
void sort_in_record_order(std::vector<WarehouseRecord>& records,
                          std::span<const std::string_view> keys = {});

// The stored forms of an entry and of a limit event as detected, with their SHA-256 keys.
// These are the only places where analysis records cross into the store.
WarehouseRecord record_of_entry(const core::UsageEntry& entry);
WarehouseLimitRecord record_of_limit_event(const utils::Json& event);

// The JSON forms of the stores' records (the warehouse file's elements). Elements kept as
// read come back as they were read.
utils::Json to_json(const WarehouseRecord& record);
utils::Json to_json(const WarehouseLimitRecord& event);
// Reads a stored element of any shape: fields are taken where they have the expected type;
// an element that is not exactly in the written form keeps its JSON in `stored_as`.
WarehouseRecord record_from_json(const utils::Json& element);
WarehouseLimitRecord limit_record_from_json(const utils::Json& element);

// A store of warehouse records: the JSON document, or (by file name) a database. Every call
// reads the store afresh; upserts hold the store's lock from reading to writing, so upserts of
// several processes never drop each other's records. Failures are thrown (WarehouseError for
// a store that does not load: it is then never written).
class WarehouseStore {
  public:
    virtual ~WarehouseStore() = default;

    virtual const std::filesystem::path& path() const = 0;

    // Everything stored, records and limit events in stored order; empty when the store does
    // not exist (it is not created). Never writes.
    WarehouseContents load() const { return load(RecordParts{}); }
    // The same, records perhaps without what `parts` does not ask for.
    virtual WarehouseContents load(const RecordParts& parts) const = 0;

    // Puts each record under its key, a later one (also later in `records`) replacing an
    // earlier one; drops stored elements that are not usable; with a `cutoff_day`
    // (YYYY-MM-DD), keeps only records whose day is not before it; leaves the records in
    // record_order_less order and the limit events as stored.
    virtual void upsert_records(const std::vector<WarehouseRecord>& records,
                                const std::optional<std::string>& cutoff_day) = 0;

    // Puts each limit event under its key (the later one wins), drops stored events that are
    // not usable, and leaves them in limit_order_less order; records stay as stored.
    virtual void upsert_limit_events(const std::vector<WarehouseLimitRecord>& events) = 0;
};

// True for a file name that selects the database store (".sqlite" or ".db").
bool is_database_store_path(const std::filesystem::path& path);

// The store the file name selects. Opening reads and creates nothing.
std::unique_ptr<WarehouseStore> open_warehouse_store(const std::filesystem::path& path);

}  // namespace tallyhawk::data
