/*
 * Turns usage entries and detected limit events into warehouse records keyed by a SHA-256 of their
 * identifying texts, and converts records to and from JSON elements. An element read back exactly
 * in the written form gets typed fields. Any other element keeps its JSON in stored_as, and
 * record_integer, record_cost, is_usable and to_json then read from that JSON instead of the typed
 * fields. Upserts order records by ranking the distinct day, project and model texts, sorting
 * small keys and permuting the records in place. open_warehouse_store picks the SQLite or JSON
 * store by file extension.
 */
#include "tallyhawk/data/warehouse_store.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "tallyhawk/data/json_warehouse_store.h"
#include "tallyhawk/data/sqlite_warehouse_store.h"
#include "tallyhawk/data/warehouse.h"
#include "tallyhawk/utils/numbers.h"

namespace tallyhawk::data {

using utils::Json;
using utils::SharedText;

namespace {

// Stands in for a missing source kind or account inside the key text, so records without them
// still get a key.
const std::string NONE_TEXT = "None";
const std::string UNKNOWN = "unknown";

// Every RecordNumber, in the order to_json writes them; validation and writing loop over it.
constexpr std::array<RecordNumber, 5> RECORD_NUMBERS = {
    RecordNumber::input_tokens, RecordNumber::output_tokens, RecordNumber::cache_creation_tokens,
    RecordNumber::cache_read_tokens, RecordNumber::total_tokens};

// Joins with '|' between parts and none at either end, e.g. {"a", "b", "c"} gives "a|b|c"; one
// part comes back unchanged and an empty list gives "".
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

// total_tokens leaves the switch instead of returning in it, so every path, even a value outside
// the enum, returns a number.
std::int64_t typed_number(const WarehouseRecord& record, RecordNumber field) {
    switch (field) {
        case RecordNumber::input_tokens:
            return record.input_tokens;
        case RecordNumber::output_tokens:
            return record.output_tokens;
        case RecordNumber::cache_creation_tokens:
            return record.cache_creation_tokens;
        case RecordNumber::cache_read_tokens:
            return record.cache_read_tokens;
        case RecordNumber::total_tokens:
            break;
    }
    return record.total_tokens;
}

// Returns nullopt for a non-string or a text of only whitespace; otherwise both ends are trimmed,
// e.g. "  x \n" gives "x".
std::optional<std::string> trimmed_text(const Json& value) {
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
}

// A top-level "project" wins if it holds non-blank text. A blank one falls through to raw_data,
// tried in the listed key order, and the first non-blank text wins; "unknown" when none is found.
std::string project_of_event(const Json& event) {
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
    return UNKNOWN;
}

// Reparses the text and writes it back as UTC ISO text, so two spellings of one instant give one
// stored text and so one key; a non-string throws WarehouseError.
std::string event_time_text(const Json& value) {
    if (!value.is_string()) {
        throw WarehouseError("Expected datetime or ISO timestamp string");
    }
    return utils::to_iso(parse_store_timestamp(value.get_ref<const std::string&>()).as_utc());
}

// nullopt both for a missing member and for one of another type.
std::optional<std::string> optional_text(const Json& object, const char* key) {
    const Json& value = utils::json_member(object, key);
    return value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt;
}

std::optional<SharedText> optional_shared(const Json& object, const char* key) {
    const Json& value = utils::json_member(object, key);
    return value.is_string() ? std::optional(SharedText(value.get<std::string>())) : std::nullopt;
}

// A missing or non-object source, or a non-string kind, leaves the default "unknown" kind; an
// account that is not a string stays nullopt.
WarehouseSource source_from_json(const Json& element) {
    WarehouseSource source;
    const Json& stored = utils::json_member(element, "source");
    if (stored.is_object()) {
        if (auto kind = optional_shared(stored, "kind")) {
            source.kind = std::move(*kind);
        }
        source.account = optional_shared(stored, "account");
    }
    return source;
}

// A missing account is written as JSON null, the only non-string form is_written_source accepts.
Json source_to_json(const WarehouseSource& source) {
    Json object = Json::object();
    object["kind"] = source.kind.str();
    object["account"] = source.account ? Json(source.account->str()) : Json(nullptr);
    return object;
}

// Whether `element` is an object with exactly `keys`, in this order.
bool has_keys_in_order(const Json& element, std::initializer_list<std::string_view> keys) {
    // The size check first guarantees the loop below never steps past the end of `keys`; names are
    // compared in the order the object yields them.
    if (!element.is_object() || element.size() != keys.size()) {
        return false;
    }
    auto key = keys.begin();
    for (const auto& [name, value] : element.items()) {
        if (name != *key++) {
            return false;
        }
    }
    return true;
}

bool is_written_source(const Json& source) {
    return has_keys_in_order(source, {"kind", "account"}) && source["kind"].is_string() &&
           (source["account"].is_string() || source["account"].is_null());
}

// Needs a JSON integer that json_int64 also accepts; a float such as 3.0 fails the first test.
bool is_in_int64(const Json& value) {
    return value.is_number_integer() && utils::json_int64(value).has_value();
}

// An element that to_json would write back byte for byte from its typed fields.
bool is_written_record(const Json& element) {
    // The list repeats the members in the order to_json inserts them; an element that differs in
    // any member, order or type keeps its JSON in stored_as.
    if (!has_keys_in_order(element, {"record_version", "timestamp", "day", "project", "model",
                                     "message_id", "request_id", "source", "input_tokens",
                                     "output_tokens", "cache_creation_tokens", "cache_read_tokens",
                                     "total_tokens", "cost_usd", "key"})) {
        return false;
    }
    for (const char* text :
         {"timestamp", "day", "project", "model", "message_id", "request_id", "key"}) {
        if (!element[text].is_string()) {
            return false;
        }
    }
    for (const RecordNumber field : RECORD_NUMBERS) {
        if (!is_in_int64(element[field_name(field)])) {
            return false;
        }
    }
    // The version must be an integer equal to WAREHOUSE_RECORD_VERSION, and cost_usd must be a
    // float: a cost stored as the integer 0 keeps the element as read.
    const Json& version = element["record_version"];
    return version.is_number_integer() && version == WAREHOUSE_RECORD_VERSION &&
           element["cost_usd"].is_number_float() && is_written_source(element["source"]);
}

// Same test for limit events; reset_time may be text or null, matching what to_json writes.
bool is_written_limit_event(const Json& element) {
    if (!has_keys_in_order(element, {"record_version", "type", "timestamp", "reset_time", "project",
                                     "content", "source", "key"})) {
        return false;
    }
    for (const char* text : {"type", "timestamp", "project", "content", "key"}) {
        if (!element[text].is_string()) {
            return false;
        }
    }
    const Json& version = element["record_version"];
    const Json& reset = element["reset_time"];
    return version.is_number_integer() && version == WAREHOUSE_RECORD_VERSION &&
           (reset.is_string() || reset.is_null()) && is_written_source(element["source"]);
}

// A missing text becomes the empty view, so nullopt and "" sort alike everywhere below.
std::string_view text_or_empty(const std::optional<std::string>& text) {
    return text ? std::string_view(*text) : std::string_view();
}

std::string_view text_or_empty(const std::optional<SharedText>& text) {
    return text ? std::string_view(text->str()) : std::string_view();
}

}  // namespace

// Built once; every record given "unknown" through this shares one buffer, which lets order_less
// and TextRanks treat them as equal by address.
const SharedText& unknown_text() {
    static const SharedText unknown = SharedText::lasting(UNKNOWN);
    return unknown;
}

// These are the JSON member names used by to_json, is_written_record and the stored_integer reads.
const char* field_name(RecordNumber field) {
    switch (field) {
        case RecordNumber::input_tokens:
            return "input_tokens";
        case RecordNumber::output_tokens:
            return "output_tokens";
        case RecordNumber::cache_creation_tokens:
            return "cache_creation_tokens";
        case RecordNumber::cache_read_tokens:
            return "cache_read_tokens";
        case RecordNumber::total_tokens:
            break;
    }
    return "total_tokens";
}

// For an element kept as read this may throw WarehouseError; typed records cannot fail.
std::int64_t record_integer(const WarehouseRecord& record, RecordNumber field) {
    return record.stored_as ? stored_integer(*record.stored_as, field_name(field))
                            : typed_number(record, field);
}

double record_cost(const WarehouseRecord& record) {
    return record.stored_as ? stored_real(*record.stored_as, "cost_usd") : record.cost_usd;
}

// Typed records always pass once they are objects with a key. For kept elements, each number and
// the cost are read once, and any WarehouseError marks the element unusable; other exceptions
// propagate.
bool is_usable(const WarehouseRecord& record) {
    if (!record.is_object() || !record.key) {
        return false;
    }
    if (!record.stored_as) {
        return true;
    }
    try {
        for (const RecordNumber field : RECORD_NUMBERS) {
            record_integer(record, field);
        }
        record_cost(record);
    } catch (const WarehouseError&) {
        return false;
    }
    return true;
}

// Also demands a timestamp because limit_order_less sorts by it.
bool is_usable(const WarehouseLimitRecord& event) {
    if (!event.is_object() || !event.key || !event.timestamp) {
        return false;
    }
    if (!event.stored_as) {
        return true;
    }
    // Events carry no numbers, but an edited one may; the same rules as for records apply.
    try {
        for (const RecordNumber field : RECORD_NUMBERS) {
            stored_integer(*event.stored_as, field_name(field));
        }
        stored_real(*event.stored_as, "cost_usd");
    } catch (const WarehouseError&) {
        return false;
    }
    return true;
}

namespace {

// record_order_less with each record's key given apart.
bool order_less(const WarehouseRecord& a, std::string_view a_key, const WarehouseRecord& b,
                std::string_view b_key) {
    // Every stored record is compared when an upsert checks the stored order, and neighbours
    // mostly share their day, project and model: texts of one buffer are equal unread.
    const auto compare = [](const std::optional<SharedText>& x,
                            const std::optional<SharedText>& y) {
        // Same address and length means the same shared buffer, so the result is 0 without reading
        // the bytes; two missing texts both give a null empty view and compare equal here.
        const std::string_view first = text_or_empty(x);
        const std::string_view second = text_or_empty(y);
        return first.data() == second.data() && first.size() == second.size()
                   ? 0
                   : first.compare(second);
    };
    // Order of comparison: day, project, model, full timestamp, then key as the last tiebreak.
    if (const int order = compare(a.day, b.day); order != 0) {
        return order < 0;
    }
    if (const int order = compare(a.project, b.project); order != 0) {
        return order < 0;
    }
    if (const int order = compare(a.model, b.model); order != 0) {
        return order < 0;
    }
    if (const int order = text_or_empty(a.timestamp).compare(text_or_empty(b.timestamp));
        order != 0) {
        return order < 0;
    }
    return a_key < b_key;
}

}  // namespace

// Keys are taken from the records themselves here; sort_in_record_order may supply them
// separately.
bool record_order_less(const WarehouseRecord& a, const WarehouseRecord& b) {
    return order_less(a, text_or_empty(a.key), b, text_or_empty(b.key));
}

// Pairs compare lexicographically: timestamp first, key only when timestamps are equal.
bool limit_order_less(const WarehouseLimitRecord& a, const WarehouseLimitRecord& b) {
    return std::make_pair(text_or_empty(a.timestamp), text_or_empty(a.key)) <
           std::make_pair(text_or_empty(b.timestamp), text_or_empty(b.key));
}

namespace {

// Ranks of the distinct day, project and model texts of a set of records, in text order, found
// by the texts' buffers: records read from one store share a buffer per distinct text.
class TextRanks {
  public:
    // Three 21-bit ranks take 63 bits, so they pack into one uint64 with day highest, then
    // project, then model.
    static constexpr int BITS = 21;

    // Each distinct (address, length) is registered once, so equal texts in different buffers
    // appear several times in `texts`. Sorting by content then gives them one rank, since rank
    // rises only where the content changes: "a", "a", "b" from three buffers get 0, 0, 1. Missing
    // texts are empty and rank 0.
    explicit TextRanks(const std::vector<WarehouseRecord>& records) {
        std::vector<std::string_view> texts;
        for (const WarehouseRecord& record : records) {
            for (const auto* field : {&record.day, &record.project, &record.model}) {
                const std::string_view text = text_or_empty(*field);
                if (m_ranks.try_emplace(Buffer{text.data(), text.size()}, 0).second) {
                    texts.push_back(text);
                }
            }
        }
        std::sort(texts.begin(), texts.end());
        // Equal texts in separate buffers share a rank.
        std::uint64_t rank = 0;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            rank += i > 0 && texts[i] != texts[i - 1] ? 1 : 0;
            m_ranks[Buffer{texts[i].data(), texts[i].size()}] = rank;
        }
        // `rank` ends as the largest rank, so this holds while it is at most 2^21 - 1.
        m_fits = rank < (std::uint64_t{1} << BITS);
    }

    // Whether every rank fits in BITS bits, so that three of them make one number.
    bool fits() const { return m_fits; }

    // at() throws std::out_of_range for a buffer not seen in the constructor, so only texts of the
    // records it was built from may be asked for.
    std::uint64_t rank(const std::optional<SharedText>& text) const {
        const std::string_view view = text_or_empty(text);
        return m_ranks.at(Buffer{view.data(), view.size()});
    }

  private:
    using Buffer = std::pair<const char*, std::size_t>;
    struct BufferHash {
        std::size_t operator()(const Buffer& buffer) const {
            // Mixes the address hash with the length so that views of different lengths at one
            // address, such as a prefix, usually land apart.
            return std::hash<const char*>{}(buffer.first) ^ buffer.second;
        }
    };
    // Maps a buffer's (address, length) to its rank; equal contents in different buffers map to
    // the same rank.
    std::unordered_map<Buffer, std::uint64_t, BufferHash> m_ranks;
    bool m_fits = true;
};

// Asks the processor to fetch a record about to be moved: the moves follow the order's cycles
// through half a million records, each one elsewhere in memory.
void prefetch(const WarehouseRecord& record) {
#if defined(__GNUC__) || defined(__clang__)
    // Prefetches the record object itself in 64-byte steps; the heap texts it points to are not
    // fetched.
    const char* bytes = reinterpret_cast<const char*>(&record);
    for (std::size_t offset = 0; offset < sizeof(WarehouseRecord); offset += 64) {
        __builtin_prefetch(bytes + offset);
    }
#else
    (void)record;
#endif
}

// Moves records[order[i]] to position i, each record once.
void apply_order(std::vector<WarehouseRecord>& records, std::vector<std::size_t>& order) {
    // Follows each cycle of the permutation. With order {2, 0, 1}, start 0 holds the old record 0.
    // It then moves the old 2 to position 0 and the old 1 to position 2, and puts the held record
    // at position 1. Setting order[at] = at marks a place done, so later starts skip it; `order`
    // must be a permutation of 0..size-1.
    constexpr int AHEAD = 8;  // records fetched ahead of the one moved
    for (std::size_t start = 0; start < order.size(); ++start) {
        if (order[start] == start) {
            continue;
        }
        WarehouseRecord held = std::move(records[start]);
        std::size_t at = start;
        // `ahead` runs through the cycle before `at`, over entries not yet rewritten.
        std::size_t ahead = order[start];
        // Prefetches up to AHEAD records along the cycle, stopping once it wraps back to `start`.
        for (int i = 0; i < AHEAD && ahead != start; ++i) {
            prefetch(records[ahead]);
            ahead = order[ahead];
        }
        while (order[at] != start) {
            const std::size_t from = order[at];
            if (ahead != start) {
                prefetch(records[ahead]);
                ahead = order[ahead];
            }
            records[at] = std::move(records[from]);
            order[at] = at;
            at = from;
        }
        records[at] = std::move(held);
        order[at] = at;
    }
}

}  // namespace

// An empty text skips memcpy and stays all zero bytes. Only the first 24 bytes are packed, the
// first byte highest in the first word, so comparing the arrays matches an unsigned byte-wise
// comparison of those bytes. A two-byte text fills the top two bytes of word 0 and leaves the rest
// zero.
TextPrefix text_prefix(std::string_view text) {
    unsigned char bytes[sizeof(TextPrefix)] = {};
    if (!text.empty()) {
        std::memcpy(bytes, text.data(), std::min(text.size(), sizeof(bytes)));
    }
    TextPrefix words{};
    for (std::size_t word = 0; word < words.size(); ++word) {
        for (std::size_t i = 0; i < 8; ++i) {
            words[word] = words[word] << 8 | bytes[word * 8 + i];
        }
    }
    return words;
}

// Sorting the 40-byte Key values instead of whole records keeps the sort's swaps cheap; `index`
// remembers where each record is.
void sort_in_record_order(std::vector<WarehouseRecord>& records,
                          std::span<const std::string_view> keys) {
    const TextRanks ranks(records);
    struct Key {
        // Ranks follow content order, with a missing text as "", so comparing them agrees with
        // order_less's first three steps.
        std::uint64_t texts;  // day, project and model ranks
        TextPrefix time;
        std::size_t index;
    };
    std::vector<Key> sort_keys;
    sort_keys.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const WarehouseRecord& record = records[i];
        // Ranks too many to fit leave the texts to the records themselves.
        const std::uint64_t texts = !ranks.fits()
                                        ? 0
                                        : ranks.rank(record.day) << (2 * TextRanks::BITS) |
                                              ranks.rank(record.project) << TextRanks::BITS |
                                              ranks.rank(record.model);
        sort_keys.push_back({texts, text_prefix(text_or_empty(record.timestamp)), i});
    }
    const auto key_of = [&](std::size_t index) {
        // `keys` must then hold one entry per record, in the records' current positions.
        return keys.empty() ? text_or_empty(records[index].key) : keys[index];
    };
    // Keys that tie leave the rest of the timestamp and the key to the records themselves.
    std::sort(sort_keys.begin(), sort_keys.end(), [&](const Key& a, const Key& b) {
        if (a.texts != b.texts) {
            return a.texts < b.texts;
        }
        if (a.time != b.time) {
            return a.time < b.time;
        }
        // Reached only when the packed ranks and 24-byte prefixes tie; order_less rechecks
        // everything, including the full timestamp and the key.
        return order_less(records[a.index], key_of(a.index), records[b.index], key_of(b.index));
    });
    std::vector<std::size_t> order;
    order.reserve(sort_keys.size());
    for (const Key& key : sort_keys) {
        order.push_back(key.index);
    }
    // Frees the key array before the moves, which only need `order`.
    sort_keys = {};
    apply_order(records, order);
}

// day is the first 10 characters of the UTC ISO timestamp. An empty project or model becomes the
// shared "unknown". total_tokens is saturating_sum of the four counts, not a copied value.
WarehouseRecord record_of_entry(const core::UsageEntry& entry) {
    WarehouseRecord record;
    std::string timestamp = utils::to_iso(entry.timestamp.as_utc());
    record.day = SharedText(timestamp.substr(0, 10));
    record.project = entry.project.empty() ? unknown_text() : entry.project;
    record.model = entry.model.empty() ? unknown_text() : entry.model;
    record.message_id = entry.message_id;
    record.request_id = entry.request_id;
    if (!entry.source.kind.empty()) {
        record.source.kind = entry.source.kind;
    }
    record.source.account = entry.source.account;
    record.input_tokens = entry.input_tokens;
    record.output_tokens = entry.output_tokens;
    record.cache_creation_tokens = entry.cache_creation_tokens;
    record.cache_read_tokens = entry.cache_read_tokens;
    record.total_tokens =
        utils::saturating_sum({entry.input_tokens, entry.output_tokens, entry.cache_creation_tokens,
                               entry.cache_read_tokens});
    record.cost_usd = entry.cost_usd;
    const std::string& kind = entry.source.kind.empty() ? NONE_TEXT : entry.source.kind.str();
    const std::string& account = entry.source.account ? entry.source.account->str() : NONE_TEXT;
    // The key uses the substituted project and model, so an empty project and "unknown" give the
    // same key. It is computed before `timestamp` is moved into the record.
    record.key = sha256_hex(join_key({kind, account, timestamp, record.project->str(),
                                      record.model->str(), entry.message_id, entry.request_id}));
    record.timestamp = std::move(timestamp);
    return record;
}

// timestamp must be text (WarehouseError otherwise). reset_time stays nullopt when null or empty
// text, and any other value goes through event_time_text and may throw.
WarehouseLimitRecord record_of_limit_event(const Json& event) {
    WarehouseLimitRecord record;
    std::string timestamp = event_time_text(utils::json_member(event, "timestamp"));
    const Json& reset = utils::json_member(event, "reset_time");
    if (!reset.is_null() && !(reset.is_string() && reset.get_ref<const std::string&>().empty())) {
        record.reset_time = event_time_text(reset);
    }
    const Json& source = utils::json_member(event, "source");
    std::optional<std::string> kind = optional_text(source, "kind");
    std::optional<std::string> account = optional_text(source, "account");
    const std::string type = stored_text(event, "type", "");
    std::string content = stored_text(event, "content", "");
    // An empty type is stored as "limit", but the key below hashes the type as read, possibly
    // empty; project is not part of the key.
    record.type = type.empty() ? std::string("limit") : type;
    record.project = SharedText(project_of_event(event));
    if (kind) {
        record.source.kind = SharedText(*kind);
    }
    if (account) {
        record.source.account = SharedText(*account);
    }
    record.key = sha256_hex(join_key(
        {kind.value_or(NONE_TEXT), account.value_or(NONE_TEXT), timestamp, type, content}));
    record.timestamp = std::move(timestamp);
    record.content = std::move(content);
    return record;
}

// A kept element is returned as read. Otherwise missing texts are written as "", so reading the
// result back gives "" rather than nullopt.
Json to_json(const WarehouseRecord& record) {
    if (record.stored_as) {
        return *record.stored_as;
    }
    Json object = Json::object();
    object["record_version"] = WAREHOUSE_RECORD_VERSION;
    object["timestamp"] = record.timestamp.value_or("");
    object["day"] = record.day ? record.day->str() : std::string();
    object["project"] = record.project ? record.project->str() : std::string();
    object["model"] = record.model ? record.model->str() : std::string();
    object["message_id"] = record.message_id;
    object["request_id"] = record.request_id;
    object["source"] = source_to_json(record.source);
    for (const RecordNumber field : RECORD_NUMBERS) {
        object[field_name(field)] = typed_number(record, field);
    }
    object["cost_usd"] = record.cost_usd;
    object["key"] = record.key.value_or("");
    return object;
}

Json to_json(const WarehouseLimitRecord& event) {
    if (event.stored_as) {
        return *event.stored_as;
    }
    Json object = Json::object();
    object["record_version"] = WAREHOUSE_RECORD_VERSION;
    object["type"] = event.type.value_or("");
    object["timestamp"] = event.timestamp.value_or("");
    object["reset_time"] = event.reset_time ? Json(*event.reset_time) : Json(nullptr);
    object["project"] = event.project ? event.project->str() : std::string();
    object["content"] = event.content.value_or("");
    object["source"] = source_to_json(event.source);
    object["key"] = event.key.value_or("");
    return object;
}

// Text fields are always taken where they are strings. Numbers are copied only from the written
// form; otherwise they stay 0 and readers go through record_integer, which reads stored_as.
WarehouseRecord record_from_json(const Json& element) {
    WarehouseRecord record;
    record.timestamp = optional_text(element, "timestamp");
    record.day = optional_shared(element, "day");
    record.project = optional_shared(element, "project");
    record.model = optional_shared(element, "model");
    record.message_id = stored_text(element, "message_id", "");
    record.request_id = stored_text(element, "request_id", "");
    record.source = source_from_json(element);
    record.key = optional_text(element, "key");
    if (is_written_record(element)) {
        record.input_tokens = stored_integer(element, "input_tokens");
        record.output_tokens = stored_integer(element, "output_tokens");
        record.cache_creation_tokens = stored_integer(element, "cache_creation_tokens");
        record.cache_read_tokens = stored_integer(element, "cache_read_tokens");
        record.total_tokens = stored_integer(element, "total_tokens");
        record.cost_usd = stored_real(element, "cost_usd");
    } else {
        record.stored_as = std::make_shared<const Json>(element);
    }
    return record;
}

// Events have no typed numbers, so the written-form test only decides whether stored_as is kept.
WarehouseLimitRecord limit_record_from_json(const Json& element) {
    WarehouseLimitRecord event;
    event.type = optional_text(element, "type");
    event.timestamp = optional_text(element, "timestamp");
    event.reset_time = optional_text(element, "reset_time");
    event.project = optional_shared(element, "project");
    event.content = optional_text(element, "content");
    event.source = source_from_json(element);
    event.key = optional_text(element, "key");
    if (!is_written_limit_event(element)) {
        event.stored_as = std::make_shared<const Json>(element);
    }
    return event;
}

// The comparison is case-sensitive: "usage.DB" or a name with no extension selects the JSON store.
bool is_database_store_path(const std::filesystem::path& path) {
    const std::string extension = path.extension().string();
    return extension == ".sqlite" || extension == ".db";
}

// Constructs the store only; any reading or creating happens in its later calls.
std::unique_ptr<WarehouseStore> open_warehouse_store(const std::filesystem::path& path) {
    if (is_database_store_path(path)) {
        return std::make_unique<SqliteWarehouseStore>(path);
    }
    return std::make_unique<JsonWarehouseStore>(path);
}

}  // namespace tallyhawk::data
