/*
 * Reads and writes the warehouse's JSON document. Reading streams the file through Scanner a
 * megabyte at a time and takes the top-level members one by one. The two lists are parsed with
 * simdjson, either as runs cut straight from the buffer or as batches of captured elements. An
 * element in exactly the written key order and types goes straight into a typed record, with
 * repeated texts shared through TextPool; any other element goes through nlohmann JSON. Anything
 * the stream cannot handle throws NeedsWholeRead, and the whole file is then parsed as one JSON
 * value; both ways end in check_document. Writing emits the same fixed layout the streamed reader
 * looks for, in chunks passed to the atomic file writer.
 */
#include "tallyhawk/data/warehouse_document.h"

#include <simdjson.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "tallyhawk/data/simdjson_access.h"
#include "tallyhawk/data/warehouse.h"
#include "tallyhawk/utils/atomic_file.h"
#include "tallyhawk/utils/numbers.h"
#include "tallyhawk/utils/regular_file.h"

namespace tallyhawk::data {

namespace fs = std::filesystem;
using utils::Json;
using utils::SharedText;

namespace {

// ---- Reading ------------------------------------------------------------------------------

// The streamed read met something it does not take apart itself (a syntax error, nesting too
// deep, a document that is no object): the whole document is then read the way it always was,
// which gives the failure its exact message, or reads what the streamed read could not.
struct NeedsWholeRead {};

// The path is appended to every message, so all refusals name the file they came from.
[[noreturn]] void refuse(const fs::path& path, const std::string& message) {
    throw WarehouseError(message + " (warehouse file " + path.string() + ")");
}

// A parse error and a too-deep document both turn into WarehouseError with the library's own
// message.
Json parse_or_refuse(const fs::path& path, std::string_view text) {
    try {
        return utils::parse_json(text, utils::MAX_JSON_DEPTH);
    } catch (const Json::exception& error) {  // also a number too large for a double
        refuse(path, std::string("Warehouse file is not valid JSON: ") + error.what());
    } catch (const utils::JsonDepthError& error) {
        refuse(path, std::string("Warehouse file is not valid JSON: ") + error.what());
    }
}

// Texts that repeat across records (days, projects, models, sources) share one buffer.
class TextPool {
  public:
    // A hit in the last eight shared texts costs only string compares; a miss does a hash lookup
    // and puts the result in ring slot m_next, so the ninth new text overwrites slot 0.
    SharedText share(std::string_view text) {
        // Neighbouring records mostly repeat the texts of the one before: those are found
        // without hashing.
        for (const SharedText& recent : m_recent) {
            if (recent.str() == text) {
                return recent;
            }
        }
        SharedText shared = find_or_add(text);
        m_recent[m_next] = shared;
        m_next = (m_next + 1) % RECENT;
        return shared;
    }

  private:
    static constexpr std::size_t RECENT = 8;

    // The map key views the text held by the SharedText stored as its value, not the caller's
    // text, which may be a view into a parse buffer that goes away.
    SharedText find_or_add(std::string_view text) {
        if (const auto found = m_texts.find(text); found != m_texts.end()) {
            return found->second;
        }
        SharedText shared{std::string(text)};
        m_texts.emplace(std::string_view(shared.str()), shared);
        return shared;
    }

    std::unordered_map<std::string_view, SharedText> m_texts;  // views into the values
    std::array<SharedText, RECENT> m_recent;
    std::size_t m_next = 0;
};

// What the top level of a document held under one of its keys.
enum class Member { missing, list, other };

// The document's contents and what the checks after reading need.
struct ReadState {
    // Each list member is recorded as missing, a list or something else, because check_document
    // treats "missing" and "not a list" differently for limit_events.
    WarehouseContents contents;
    std::optional<Json> schema_version;
    Member records = Member::missing;
    Member limit_events = Member::missing;
};

// Exactly JSON's four whitespace bytes; anything else stops skip_space.
bool is_space(int c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// The document's text, a buffer at a time. The buffer has a byte before it and simdjson's
// padding after it, so that runs of elements are parsed where they were read.
class Scanner {
  public:
    // The storage holds one spare byte, then CAPACITY bytes of text, then simdjson's padding.
    // m_buffer starts after the spare byte, so take_elements can write '[' just before position 0.
    Scanner(std::FILE* file, const fs::path& path)
        : m_file(file),
          m_path(path),
          m_storage(1 + CAPACITY + simdjson::SIMDJSON_PADDING),
          m_buffer(m_storage.data() + 1) {}
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    int peek() {
        if (m_pos == m_end && !refill()) {
            return EOF;
        }
        // Read as unsigned char so that bytes of 0x80 and up are never negative and never equal
        // EOF.
        return static_cast<unsigned char>(m_buffer[m_pos]);
    }
    void advance() { ++m_pos; }
    void skip_space() {
        while (is_space(peek())) {
            ++m_pos;
        }
    }
    void expect(char c) {
        skip_space();
        // A mismatch is not reported here: the whole read parses the file again and gives the
        // exact error.
        if (peek() != c) {
            throw NeedsWholeRead{};
        }
        ++m_pos;
    }

    // Appends the JSON value that starts here, as text, to `out`; `open` containers are open
    // around it. Only the extent is found here: the text is checked by parsing it.
    void capture(std::string& out, std::size_t open) {
        skip_space();
        const int first = peek();
        if (first == EOF) {
            throw NeedsWholeRead{};
        }
        // A scalar (number, true, false, null) runs up to the next delimiter or whitespace and may
        // cross a refill, since peek reads on. Whether it is valid is left to the parser.
        if (first != '{' && first != '[' && first != '"') {
            for (int c = peek(); c != EOF && c != ',' && c != ']' && c != '}' && !is_space(c);
                 c = peek()) {
                out.push_back(static_cast<char>(c));
                ++m_pos;
            }
            return;
        }
        capture_nested(out, open);
    }

    // The elements of a list up to the last end of an element in the buffer as the store
    // writes them ("\n    }," between elements), as the text of a list in the buffer itself:
    // the byte before them and the comma after them, both passed over, become its brackets,
    // and simdjson's padding follows. Empty when the buffer holds no such end. Whether the
    // text really is a list of whole elements is checked by parsing it.
    std::string_view take_elements() {
        if (m_pos == m_end && !refill()) {
            return {};
        }
        static constexpr std::string_view ELEMENT_END = "\n    },";
        // Example: with `{..}\n    },\n    {..}\n    },\n    {..` buffered, rfind finds the second
        // element end; the third, unfinished element stays for capture.
        const std::string_view buffered(m_buffer + m_pos, m_end - m_pos);
        const std::size_t at = buffered.rfind(ELEMENT_END);
        if (at == std::string_view::npos) {
            return {};
        }
        // The byte before m_pos is the '[' or ',' already consumed, or the spare byte when m_pos
        // is 0 after a refill; the comma that ends the last element becomes ']'. Both bytes are
        // already passed over, so changing them in place loses nothing.
        char* const open = m_buffer + m_pos - 1;
        char* const close = m_buffer + m_pos + at + ELEMENT_END.size() - 1;
        *open = '[';
        *close = ']';
        // m_pos moves past the comma, so the next scan starts right at the following element.
        m_pos += at + ELEMENT_END.size();
        return std::string_view(open, static_cast<std::size_t>(close + 1 - open));
    }

  private:
    // depth, in_string and escaped carry over across refills, so a value can span any number of
    // buffers; brackets inside strings are not counted.
    void capture_nested(std::string& out, std::size_t open) {
        std::size_t depth = 0;
        bool in_string = false;
        bool escaped = false;
        for (;;) {
            if (m_pos == m_end && !refill()) {
                throw NeedsWholeRead{};  // the document ends inside the value
            }
            const char* p = m_buffer + m_pos;
            const char* const start = p;
            const char* const end = m_buffer + m_end;
            bool done = false;
            while (p < end && !done) {
                const char c = *p++;
                if (in_string) {
                    if (escaped) {
                        escaped = false;
                    } else if (c == '\\') {
                        escaped = true;
                    } else if (c == '"') {
                        in_string = false;
                        // A string at depth 0 is the whole value (a key, or a string member), so
                        // it ends at its closing quote.
                        done = depth == 0;
                    }
                } else if (c == '"') {
                    in_string = true;
                } else if (c == '{' || c == '[') {
                    // `open` counts the containers already around the value, so the limit matches
                    // the whole read's depth limit; deeper text goes to the whole read, which
                    // reports the error.
                    if (open + depth >= utils::MAX_JSON_DEPTH) {
                        throw NeedsWholeRead{};
                    }
                    ++depth;
                } else if (c == '}' || c == ']') {
                    // A close with nothing open means the text is not one value.
                    if (depth == 0) {
                        throw NeedsWholeRead{};
                    }
                    done = --depth == 0;
                }
            }
            // What was scanned in this buffer is kept before a refill overwrites it.
            out.append(start, p);
            m_pos = static_cast<std::size_t>(p - m_buffer);
            if (done) {
                return;
            }
        }
    }

    bool refill() {
        m_pos = 0;
        // A read of zero bytes with the error flag set throws; zero bytes without it is the end of
        // the file. A short read that returns data and also hits an error hands back the data
        // first.
        m_end = std::fread(m_buffer, 1, CAPACITY, m_file);
        if (m_end == 0 && std::ferror(m_file) != 0) {
            throw std::system_error(errno != 0 ? errno : EIO, std::generic_category(),
                                    "cannot read " + m_path.string());
        }
        return m_end > 0;
    }

    static constexpr std::size_t CAPACITY = std::size_t{1} << 20;

    std::FILE* m_file;
    // A reference: the Scanner must not outlive the caller's path.
    const fs::path& m_path;
    std::vector<char> m_storage;
    char* m_buffer;  // the text read, in m_storage after its first byte
    std::size_t m_pos = 0;
    std::size_t m_end = 0;
};

using simdjson::dom::element;
using simdjson::dom::element_type;

// The exact written order: read_written_record uses the position of each key to choose its check
// (0 version, 7 source, 8 to 12 integers, 13 cost, 14 key, the rest texts).
constexpr std::string_view RECORD_KEYS[] = {"record_version",
                                            "timestamp",
                                            "day",
                                            "project",
                                            "model",
                                            "message_id",
                                            "request_id",
                                            "source",
                                            "input_tokens",
                                            "output_tokens",
                                            "cache_creation_tokens",
                                            "cache_read_tokens",
                                            "total_tokens",
                                            "cost_usd",
                                            "key"};
constexpr std::string_view LIMIT_KEYS[] = {"record_version", "type",    "timestamp", "reset_time",
                                           "project",        "content", "source",    "key"};

bool text_of(const element& value, std::string_view& text) {
    return value.get_string().get(text) == simdjson::SUCCESS;
}

bool int64_of(const element& value, std::int64_t& number) {
    // The type must be INT64 exactly, so a count parsed as a double or as an unsigned integer is
    // not taken here and the element is read through JSON instead.
    return value.type() == element_type::INT64 &&
           value.get_int64().get(number) == simdjson::SUCCESS;
}

bool is_record_version(const element& value) {
    std::int64_t version = 0;
    return int64_of(value, version) && version == WAREHOUSE_RECORD_VERSION;
}

// {"kind": text, "account": text or null}, exactly.
bool read_source(const element& value, WarehouseSource& source, TextPool& pool) {
    // kind must come first and be a text; account must come second and be a text or null. Any
    // other key, order or count rejects the source.
    simdjson::dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) {
        return false;
    }
    std::size_t index = 0;
    for (const auto field : object) {
        std::string_view text;
        if (index == 0 && field.key == "kind" && text_of(field.value, text)) {
            source.kind = pool.share(text);
        } else if (index == 1 && field.key == "account" && field.value.is_null()) {
            source.account.reset();
        } else if (index == 1 && field.key == "account" && text_of(field.value, text)) {
            source.account = pool.share(text);
        } else {
            return false;
        }
        ++index;
    }
    return index == 2;
}

std::int64_t* record_number(WarehouseRecord& record, std::size_t index) {
    // Only indices 8 to 12 are passed; 12 falls to the default and gives total_tokens.
    switch (index) {
        case 8:
            return &record.input_tokens;
        case 9:
            return &record.output_tokens;
        case 10:
            return &record.cache_creation_tokens;
        case 11:
            return &record.cache_read_tokens;
        default:
            return &record.total_tokens;
    }
}

// The record when `value` is exactly in the written form; false otherwise.
bool read_written_record(const element& value, WarehouseRecord& record, TextPool& pool) {
    // A false result can leave `record` partly filled; the caller throws it away.
    simdjson::dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) {
        return false;
    }
    std::size_t index = 0;
    for (const auto field : object) {
        // A key out of order, a missing key or a sixteenth key all reject the fast form.
        if (index >= std::size(RECORD_KEYS) || field.key != RECORD_KEYS[index]) {
            return false;
        }
        std::string_view text;
        bool ok = true;
        switch (index) {
            case 0:
                ok = is_record_version(field.value);
                break;
            case 7:
                ok = read_source(field.value, record.source, pool);
                break;
            case 13:
                // The cost must be parsed as a double; a cost that simdjson reads as an integer
                // rejects the fast form, and the element is read through JSON.
                ok = field.value.type() == element_type::DOUBLE &&
                     field.value.get_double().get(record.cost_usd) == simdjson::SUCCESS;
                break;
            case 8:
            case 9:
            case 10:
            case 11:
            case 12:
                ok = int64_of(field.value, *record_number(record, index));
                break;
            default:
                // Indices 1 to 6 and 14 must be strings; their text is stored by the switch below.
                ok = text_of(field.value, text);
                break;
        }
        if (!ok) {
            return false;
        }
        switch (index) {
            case 1:
                record.timestamp.emplace(text);
                break;
            case 2:
                record.day = pool.share(text);
                break;
            case 3:
                record.project = pool.share(text);
                break;
            case 4:
                record.model = pool.share(text);
                break;
            case 5:
                record.message_id.assign(text);
                break;
            case 6:
                record.request_id.assign(text);
                break;
            case 14:
                record.key.emplace(text);
                break;
            default:
                break;
        }
        ++index;
    }
    // Fewer than the 15 keys also rejects the form.
    return index == std::size(RECORD_KEYS);
}

bool read_written_limit_event(const element& value, WarehouseLimitRecord& event, TextPool& pool) {
    simdjson::dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) {
        return false;
    }
    std::size_t index = 0;
    for (const auto field : object) {
        if (index >= std::size(LIMIT_KEYS) || field.key != LIMIT_KEYS[index]) {
            return false;
        }
        std::string_view text;
        bool ok = true;
        if (index == 0) {
            ok = is_record_version(field.value);
        } else if (index == 3 && field.value.is_null()) {
            event.reset_time.reset();
        } else if (index == 6) {
            ok = read_source(field.value, event.source, pool);
        } else {
            ok = text_of(field.value, text);
        }
        if (!ok) {
            return false;
        }
        switch (index) {
            case 1:
                event.type.emplace(text);
                break;
            case 2:
                event.timestamp.emplace(text);
                break;
            case 3:
                // The null check is repeated because `text` stays empty for a null, and an empty
                // text is a different value.
                if (!field.value.is_null()) {
                    event.reset_time.emplace(text);
                }
                break;
            case 4:
                event.project = pool.share(text);
                break;
            case 5:
                event.content.emplace(text);
                break;
            case 7:
                event.key.emplace(text);
                break;
            default:
                break;
        }
        ++index;
    }
    return index == std::size(LIMIT_KEYS);
}

// Elements of one array, gathered into batches of a few megabytes that simdjson parses at
// once; an element in another form than the written one is read as JSON on its own.
class ElementBatch {
  public:
    ElementBatch(ReadState& state, bool records, TextPool& pool)
        : m_state(state), m_records(records), m_pool(pool) {}

    void add(Scanner& scanner) {
        // The batch text reads "[e1,e2,...", with the bounds of each element kept so that one can
        // be parsed again on its own. capture is told 2 containers are open: the document object
        // and the list.
        m_text.push_back(m_bounds.empty() ? '[' : ',');
        const std::size_t start = m_text.size();
        scanner.capture(m_text, 2);
        m_bounds.emplace_back(start, m_text.size());
        // Checked after each element, so a batch can pass 4 MiB by one element before it is
        // parsed.
        if (m_text.size() >= BATCH_BYTES) {
            flush();
        }
    }

    void flush() {
        if (m_bounds.empty()) {
            return;
        }
        m_text.push_back(']');
        const std::size_t size = m_text.size();
        m_text.append(simdjson::SIMDJSON_PADDING, '\0');
        simdjson::dom::element parsed;
        simdjson::dom::array array;
        // The padding was appended above, so simdjson is told not to copy the text into a padded
        // buffer of its own.
        if (m_parser.parse(m_text.data(), size, false).get(parsed) == simdjson::SUCCESS &&
            parsed.get_array().get(array) == simdjson::SUCCESS) {
            std::size_t i = 0;
            for (const element value : array) {
                take(value, i++);
            }
        } else {
            // One bad element makes the whole batch fail to parse; trying each alone keeps the
            // good ones on the fast path.
            for (std::size_t i = 0; i < m_bounds.size(); ++i) {
                take_alone(i);
            }
        }
        m_text.clear();
        m_bounds.clear();
    }

    // A run of whole elements taken from the buffer at once; one that does not parse as such
    // sends the document to the whole read.
    bool add_run(Scanner& scanner) {
        // Elements captured earlier are added first, so records keep their document order.
        flush();
        const std::string_view run = scanner.take_elements();
        if (run.empty()) {
            return false;
        }
        simdjson::dom::element parsed;
        simdjson::dom::array array;
        if (m_parser.parse(run.data(), run.size(), false).get(parsed) != simdjson::SUCCESS ||
            parsed.get_array().get(array) != simdjson::SUCCESS) {
            // A run cut at a written element end that does not parse as a list means the layout
            // only looked like the written one.
            throw NeedsWholeRead{};
        }
        for (const element value : array) {
            if (!take_written(value)) {
                // The same value nlohmann::json would read from the element's text.
                const Json json = core::JsonAccess<DomValue>::element_to_json(value);
                if (m_records) {
                    m_state.contents.records.push_back(record_from_json(json));
                } else {
                    m_state.contents.limit_events.push_back(limit_record_from_json(json));
                }
            }
        }
        return true;
    }

  private:
    static constexpr std::size_t BATCH_BYTES = std::size_t{4} << 20;

    // Read in place: a record is too large to build aside and move.
    bool take_written(const element& value) {
        // The record is filled in place at the end of the list; a rejected one is popped, so
        // partly filled records never stay.
        if (m_records) {
            auto& records = m_state.contents.records;
            if (read_written_record(value, records.emplace_back(), m_pool)) {
                return true;
            }
            records.pop_back();
        } else {
            auto& events = m_state.contents.limit_events;
            if (read_written_limit_event(value, events.emplace_back(), m_pool)) {
                return true;
            }
            events.pop_back();
        }
        return false;
    }

    std::string_view raw(std::size_t i) const {
        return std::string_view(m_text).substr(m_bounds[i].first,
                                               m_bounds[i].second - m_bounds[i].first);
    }

    void take(const element& value, std::size_t i) {
        if (!take_written(value)) {
            take_as_json(i);
        }
    }

    // The batch did not parse: one element at a time finds which ones do.
    void take_alone(std::size_t i) {
        // Copied into its own padded text, because the batch text holds the other elements around
        // it.
        std::string single(raw(i));
        const std::size_t size = single.size();
        single.append(simdjson::SIMDJSON_PADDING, '\0');
        simdjson::dom::element value;
        if (m_single_parser.parse(single.data(), size, false).get(value) == simdjson::SUCCESS) {
            take(value, i);
        } else {
            take_as_json(i);
        }
    }

    // Read as it always was; an element that does not parse fails the whole document.
    void take_as_json(std::size_t i) {
        Json value;
        try {
            // Any parse failure, including a too-deep element, sends the whole document to the
            // whole read.
            value = utils::parse_json(raw(i), utils::MAX_JSON_DEPTH);
        } catch (...) {
            throw NeedsWholeRead{};
        }
        if (m_records) {
            m_state.contents.records.push_back(record_from_json(value));
        } else {
            m_state.contents.limit_events.push_back(limit_record_from_json(value));
        }
    }

    ReadState& m_state;
    bool m_records;
    TextPool& m_pool;
    std::string m_text;
    std::vector<std::pair<std::size_t, std::size_t>> m_bounds;
    simdjson::dom::parser m_parser;
    simdjson::dom::parser m_single_parser;
};

void read_list(Scanner& scanner, ReadState& state, bool records, TextPool& pool) {
    // The list is emptied first, so if the key occurs again, the later list replaces the earlier
    // one.
    auto& list = records ? state.records : state.limit_events;
    if (records) {
        state.contents.records.clear();
    } else {
        state.contents.limit_events.clear();
    }
    // Passes over the '[' that read_member peeked.
    scanner.advance();  // '['
    scanner.skip_space();
    list = Member::list;
    if (scanner.peek() == ']') {
        scanner.advance();
        return;
    }
    ElementBatch batch(state, records, pool);
    for (;;) {
        // Documents the store wrote are taken a buffer at a time; the element at the end of a
        // buffer, and documents in other layouts, one element at a time.
        if (batch.add_run(scanner)) {
            continue;
        }
        batch.add(scanner);
        scanner.skip_space();
        const int c = scanner.peek();
        // The byte is consumed before it is tested; anything other than ']' or ',' leaves the
        // stream unusable, so the whole read takes over.
        scanner.advance();
        if (c == ']') {
            break;
        }
        if (c != ',') {
            throw NeedsWholeRead{};
        }
    }
    // The elements still captured in the batch are parsed before the list ends.
    batch.flush();
}

// Any failure, including too much depth, becomes NeedsWholeRead so that the whole read reports it.
Json parse_value(std::string_view text) {
    try {
        return utils::parse_json(text, utils::MAX_JSON_DEPTH);
    } catch (...) {
        throw NeedsWholeRead{};
    }
}

void read_member(Scanner& scanner, ReadState& state, TextPool& pool) {
    std::string text;
    scanner.skip_space();
    if (scanner.peek() != '"') {
        throw NeedsWholeRead{};
    }
    // The key is captured with its quotes and parsed as JSON, so escapes in it are decoded before
    // the name is compared.
    scanner.capture(text, 1);
    const Json key = parse_value(text);
    scanner.expect(':');
    scanner.skip_space();
    const std::string& name = key.get_ref<const std::string&>();
    // Only an array under these names is streamed; a value of another kind is captured below and
    // marks the member as not a list.
    if ((name == "records" || name == "limit_events") && scanner.peek() == '[') {
        read_list(scanner, state, name == "records", pool);
        return;
    }
    text.clear();
    // Values under other names are captured and parsed too, so that broken syntax anywhere still
    // sends the document to the whole read.
    scanner.capture(text, 1);
    Json value = parse_value(text);
    if (name == "records") {
        state.records = Member::other;
        // Emptied so that a list read under an earlier member of the same name does not stay
        // behind.
        state.contents.records.clear();
    } else if (name == "limit_events") {
        state.limit_events = Member::other;
        state.contents.limit_events.clear();
    } else if (name == "schema_version") {
        state.schema_version = std::move(value);
    }
}

ReadState read_streamed(std::FILE* file, const fs::path& path) {
    Scanner scanner(file, path);
    TextPool pool;
    ReadState state;
    // A stored record takes more than 400 bytes of text. Room for more records than the file
    // can hold costs address space only; growing the list would hold two copies at once.
    std::error_code error;
    // Without a size (an error from file_size), nothing is reserved. Example: a 40,000,000-byte
    // file reserves 100,000 records.
    const auto bytes = fs::file_size(path, error);
    if (!error) {
        state.contents.records.reserve(static_cast<std::size_t>(bytes / 400));
    }
    // A document that is not an object, or does not start with '{', goes to the whole read, which
    // refuses it with its exact message.
    scanner.expect('{');
    scanner.skip_space();
    if (scanner.peek() == '}') {
        scanner.advance();
    } else {
        for (;;) {
            read_member(scanner, state, pool);
            scanner.skip_space();
            const int c = scanner.peek();
            scanner.advance();
            if (c == '}') {
                break;
            }
            if (c != ',') {
                throw NeedsWholeRead{};
            }
        }
    }
    scanner.skip_space();
    // Anything but whitespace after the closing brace goes to the whole read, which parses the
    // text as one value and reports it.
    if (scanner.peek() != EOF) {
        throw NeedsWholeRead{};
    }
    return state;
}

// The document read whole into JSON values, as before the streamed read.
ReadState read_whole(const fs::path& path) {
    // Parse errors are refused with the path; a top-level value that is not an object is refused
    // below.
    const Json stored = parse_or_refuse(path, utils::read_file(path));
    if (!stored.is_object()) {
        refuse(path, "Warehouse document must be a JSON object");
    }
    ReadState state;
    if (const auto version = stored.find("schema_version"); version != stored.end()) {
        state.schema_version = *version;
    }
    // Sets the member's state to list or other, and returns the array only when it is one, so a
    // non-list is recorded for check_document but never read.
    const auto list = [&](const char* key, Member& member) -> const Json* {
        const auto it = stored.find(key);
        if (it == stored.end()) {
            return nullptr;
        }
        member = it->is_array() ? Member::list : Member::other;
        return it->is_array() ? &*it : nullptr;
    };
    if (const Json* records = list("records", state.records)) {
        state.contents.records.reserve(records->size());
        for (const Json& element : *records) {
            state.contents.records.push_back(record_from_json(element));
        }
    }
    if (const Json* events = list("limit_events", state.limit_events)) {
        for (const Json& element : *events) {
            state.contents.limit_events.push_back(limit_record_from_json(element));
        }
    }
    return state;
}

void check_document(const fs::path& path, const ReadState& state) {
    const auto& version = state.schema_version;
    // The version must be a string equal to WAREHOUSE_SCHEMA_VERSION. The message shows "None"
    // when it is missing, the text when it is a string, or compact JSON otherwise.
    if (!version || !version->is_string() || *version != WAREHOUSE_SCHEMA_VERSION) {
        const std::string shown = !version ? "None"
                                  : version->is_string()
                                      ? version->get<std::string>()
                                      : utils::write_json(*version, utils::JsonStyle::compact);
        refuse(path, "Unsupported warehouse schema_version: " + shown);
    }
    // records must exist and be a list; limit_events may be missing, and only a non-list is
    // refused.
    if (state.records != Member::list) {
        refuse(path, "Warehouse records must be a list");
    }
    if (state.limit_events == Member::other) {
        refuse(path, "Warehouse limit_events must be a list");
    }
}

// ---- Writing ------------------------------------------------------------------------------

constexpr std::size_t FLUSH_BYTES = std::size_t{1} << 20;

class DocumentWriter {
  public:
    explicit DocumentWriter(const utils::TextSink& sink) : m_sink(sink) {
        // Flushes are checked only between list elements, so the buffer can go past FLUSH_BYTES by
        // up to one element.
        m_out.reserve(FLUSH_BYTES + 4096);
    }

    void raw(std::string_view text) { m_out.append(text); }
    void text(std::string_view value) { utils::append_json_quoted(m_out, value, false); }
    void integer(std::int64_t value) {
        // Room enough for the longest int64 text, the minimum with its sign (20 characters).
        char digits[24];
        m_out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
    }
    void real(double value) { utils::append_float(m_out, value); }

    // The texts records share (day, project, model, source): neighbouring records mostly hold
    // the same buffers, which are quoted once for a run of them. The records outlive the
    // writer, so a buffer's address stands for its text while the document is written.
    enum class Shared { day, project, model, kind, account, count };
    void shared_text(const std::string& value, Shared which) {
        Quoted& quoted = m_quoted[static_cast<std::size_t>(which)];
        // The cache is keyed by the address of the string. It relies on every value passed in
        // staying alive and unchanged while the document is written. Example: a thousand records
        // in a row sharing one project buffer are quoted once.
        if (quoted.source != &value) {
            quoted.source = &value;
            quoted.text.clear();
            utils::append_json_quoted(quoted.text, value, false);
        }
        m_out.append(quoted.text);
    }

    void member_text(std::string_view indent, std::string_view key, std::string_view value,
                     bool last = false) {
        member_head(indent, key);
        text(value);
        end_member(last);
    }
    void member_null(std::string_view indent, std::string_view key) {
        member_head(indent, key);
        // Always followed by a comma, so this is never used for a last member.
        m_out += "null,\n";
    }
    void member_integer(std::string_view indent, std::string_view key, std::int64_t value) {
        member_head(indent, key);
        integer(value);
        end_member(false);
    }

    void source(const WarehouseSource& source) {
        m_out += "      \"source\": {\n";
        member_text("        ", "kind", source.kind.str());
        if (source.account) {
            member_text("        ", "account", source.account->str(), true);
        } else {
            m_out += "        \"account\": null\n";
        }
        m_out += "      },\n";
    }

    // An element kept as read, at the depth of the list's elements.
    void stored(const Json& element) {
        // Each line after a newline gets four more spaces of indent, so the pretty-printed element
        // sits at list depth; its first line is not indented, because write_list has already
        // written that indent.
        const std::string text = utils::write_json(element, utils::JsonStyle::pretty);
        std::size_t from = 0;
        for (std::size_t nl = text.find('\n'); nl != std::string::npos;
             nl = text.find('\n', from)) {
            m_out.append(text, from, nl + 1 - from);
            m_out += "    ";
            from = nl + 1;
        }
        m_out.append(text, from);
    }

    void maybe_flush() {
        if (m_out.size() >= FLUSH_BYTES) {
            flush();
        }
    }
    void flush() {
        // The sink gets the whole buffer, which is then emptied with its capacity kept.
        m_sink(m_out);
        m_out.clear();
    }

  private:
    void member_head(std::string_view indent, std::string_view key) {
        m_out += indent;
        m_out += '"';
        m_out += key;
        m_out += "\": ";
    }
    void end_member(bool last) { m_out += last ? "\n" : ",\n"; }

    const utils::TextSink& m_sink;
    std::string m_out;
    struct Quoted {
        const std::string* source = nullptr;
        std::string text;
    };
    std::array<Quoted, static_cast<std::size_t>(Shared::count)> m_quoted;
};

// The indent of a member inside a list element: two for the document, two for the list and two for
// the element.
constexpr std::string_view MEMBER = "      ";

const std::string& empty_text() {
    // One fixed address for an absent text, so shared_text's address cache also holds across
    // records that lack a day, project or model.
    static const std::string empty;
    return empty;
}

// The written form, each member's line break, indent and name in one piece: every record of a
// year of them is written on every upsert.
void write_record(DocumentWriter& out, const WarehouseRecord& record) {
    // An element kept as read is written back as it was, in pretty form, not in the fixed layout.
    if (record.stored_as) {
        out.stored(*record.stored_as);
        return;
    }
    // The version is written as literal text below, so a change to the constant must fail to
    // compile here until the text is changed too.
    static_assert(WAREHOUSE_RECORD_VERSION == 1, "the text below holds the record version");
    // Keys come in RECORD_KEYS order with the indents read_written_record and take_elements
    // expect. A missing timestamp or key is written as "".
    out.raw("{\n      \"record_version\": 1,\n      \"timestamp\": ");
    out.text(record.timestamp ? std::string_view(*record.timestamp) : std::string_view());
    out.raw(",\n      \"day\": ");
    out.shared_text(record.day ? record.day->str() : empty_text(), DocumentWriter::Shared::day);
    out.raw(",\n      \"project\": ");
    out.shared_text(record.project ? record.project->str() : empty_text(),
                    DocumentWriter::Shared::project);
    out.raw(",\n      \"model\": ");
    out.shared_text(record.model ? record.model->str() : empty_text(),
                    DocumentWriter::Shared::model);
    out.raw(",\n      \"message_id\": ");
    out.text(record.message_id);
    out.raw(",\n      \"request_id\": ");
    out.text(record.request_id);
    out.raw(",\n      \"source\": {\n        \"kind\": ");
    out.shared_text(record.source.kind.str(), DocumentWriter::Shared::kind);
    out.raw(",\n        \"account\": ");
    if (record.source.account) {
        out.shared_text(record.source.account->str(), DocumentWriter::Shared::account);
    } else {
        out.raw("null");
    }
    out.raw("\n      },\n      \"input_tokens\": ");
    out.integer(record.input_tokens);
    out.raw(",\n      \"output_tokens\": ");
    out.integer(record.output_tokens);
    out.raw(",\n      \"cache_creation_tokens\": ");
    out.integer(record.cache_creation_tokens);
    out.raw(",\n      \"cache_read_tokens\": ");
    out.integer(record.cache_read_tokens);
    out.raw(",\n      \"total_tokens\": ");
    out.integer(record.total_tokens);
    out.raw(",\n      \"cost_usd\": ");
    out.real(record.cost_usd);
    out.raw(",\n      \"key\": ");
    out.text(record.key ? std::string_view(*record.key) : std::string_view());
    // Together with write_list's ",\n    " before the next element, this gives the "\n    }," end
    // that take_elements looks for.
    out.raw("\n    }");
}

void write_limit_event(DocumentWriter& out, const WarehouseLimitRecord& event) {
    if (event.stored_as) {
        out.stored(*event.stored_as);
        return;
    }
    // Same key order as LIMIT_KEYS; a missing reset_time is written as null, and other missing
    // texts as "".
    out.raw("{\n");
    out.member_integer(MEMBER, "record_version", WAREHOUSE_RECORD_VERSION);
    out.member_text(MEMBER, "type", event.type ? *event.type : "");
    out.member_text(MEMBER, "timestamp", event.timestamp ? *event.timestamp : "");
    if (event.reset_time) {
        out.member_text(MEMBER, "reset_time", *event.reset_time);
    } else {
        out.member_null(MEMBER, "reset_time");
    }
    out.member_text(MEMBER, "project", event.project ? event.project->str() : "");
    out.member_text(MEMBER, "content", event.content ? *event.content : "");
    out.source(event.source);
    out.member_text(MEMBER, "key", event.key ? *event.key : "", true);
    out.raw("    }");
}

template <typename Items, typename Write>
void write_list(DocumentWriter& out, std::size_t count, Items item, Write write) {
    // An empty list is written as "[]", so the streamed read sees ']' right after '['.
    if (count == 0) {
        out.raw("[]");
        return;
    }
    out.raw("[");
    for (std::size_t i = 0; i < count; ++i) {
        out.raw(i == 0 ? "\n    " : ",\n    ");
        write(out, item(i));
        // The flush check is made only after a whole element has been written.
        out.maybe_flush();
    }
    out.raw("\n  ]");
}

// Writing stops before it starts for a cost that JSON cannot hold.
void check_costs(const std::vector<const WarehouseRecord*>& records) {
    for (const WarehouseRecord* record : records) {
        // Only records built here are checked; a record kept as read is written from its JSON as
        // it is. Limit events carry no cost.
        if (!record->stored_as && !std::isfinite(record->cost_usd)) {
            throw utils::JsonWriteError("Out of range float values are not JSON compliant: " +
                                        utils::format_float(record->cost_usd));
        }
    }
}

}  // namespace

WarehouseContents read_warehouse_document(const fs::path& path) {
    // A missing file gives empty contents with no schema check.
    if (!fs::exists(path)) {
        return {};
    }
    ReadState state;
    try {
        const utils::FilePtr file = utils::open_regular_file(path);
        state = read_streamed(file.get(), path);
    } catch (const NeedsWholeRead&) {
        // The whole read starts over from the file, and its state replaces whatever the streamed
        // read had gathered. Other errors, such as a failed open or a read error, are not caught
        // here.
        state = read_whole(path);
    }
    check_document(path, state);
    return std::move(state.contents);
}

bool write_warehouse_document(const fs::path& path,
                              const std::vector<const WarehouseRecord*>& records,
                              const std::vector<WarehouseLimitRecord>& limit_events,
                              bool may_be_stored) {
    // Runs before the writer is called, so a cost that is not finite stops the write before any
    // byte is written.
    check_costs(records);
    return utils::write_file_atomically_streamed(
        path,
        [&](const utils::TextSink& sink) {
            DocumentWriter out(sink);
            // The document's start, then each list, are written in the layout the streamed read
            // expects.
            out.raw("{\n  \"schema_version\": \"1.0\",\n  \"records\": ");
            write_list(
                out, records.size(),
                [&](std::size_t i) -> const WarehouseRecord& { return *records[i]; }, write_record);
            out.raw(",\n  \"limit_events\": ");
            write_list(
                out, limit_events.size(),
                [&](std::size_t i) -> const WarehouseLimitRecord& { return limit_events[i]; },
                write_limit_event);
            out.raw("\n}");
            // The last flush sends whatever is left under FLUSH_BYTES.
            out.flush();
        },
        may_be_stored);
}

}  // namespace tallyhawk::data
