#include "tallyhawk/data/reader.h"

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <set>
#include <span>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "tallyhawk/data/change_watcher.h"
#include "tallyhawk/data/key_hash.h"
#include "tallyhawk/data/line_reader.h"
#include "tallyhawk/data/log_line.h"
#include "tallyhawk/data/simdjson_access.h"
#include "tallyhawk/data/usage_history.h"
#include "tallyhawk/data/usage_index.h"
#include "tallyhawk/utils/error_handling.h"
#include "tallyhawk/utils/logging.h"
#include "tallyhawk/utils/memory_pages.h"
#include "tallyhawk/utils/paths.h"
#include "tallyhawk/utils/text.h"

#if !defined(_WIN32)
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace tallyhawk::data {

namespace fs = std::filesystem;
using core::JsonRef;
using simdjson::dom::element;

namespace {

static_assert(LineReader::PADDING >= simdjson::SIMDJSON_PADDING);

const utils::Logger& log() {
    static const utils::Logger instance{"tallyhawk.data.reader"};
    return instance;
}

// How many bytes of input beyond the range being merged may be parsed ahead. It bounds the
// memory held by parsed ranges; a bound in ranges instead would let one big range leave the
// other threads idle behind a run of small files.
constexpr std::uint64_t LOOKAHEAD_BYTES = std::uint64_t{96} << 20;
// How many files a read replays from the usage index before it gives back the index file's
// pages that it touched (see UsageIndex::release_loaded_pages). A replay maps the pages
// around its records too (the kernel's fault-around), so each file leaves up to 64 KB:
// eight files hold the peak within half a megabyte at an eighth of the system calls.
constexpr std::size_t RELEASE_FILES = 8;
constexpr std::size_t NO_ENTRY = static_cast<std::size_t>(-1);
// The line length each thread's parser is prepared for from the start (see reserve_parser).
constexpr std::size_t PARSER_CAPACITY = std::size_t{16} << 20;
// Each thread reads READ_SIZE bytes at a time into a buffer with room for lines of up to
// READ_BUFFER_LIMIT bytes from the start (see LineReader).
constexpr std::size_t READ_SIZE = std::size_t{1} << 20;
constexpr std::size_t READ_BUFFER_LIMIT = std::size_t{16} << 20;
// Pages a thread's line buffer and parse document keep after a longer line was read (see
// LineReader): lines of a few megabytes are common, longer ones rare.
constexpr std::size_t KEEP_TOUCHED = std::size_t{8} << 20;
// Input bytes per entry, at most: a line with a response and its usage is rarely shorter.
constexpr std::uint64_t ENTRY_BYTES_ESTIMATE = 2048;
// More entries than this get room by the vector's own growth (a million entries is 256 MB
// of address space).
constexpr std::uint64_t MAX_RESERVED_ENTRIES = std::uint64_t{1} << 22;

// Room for the entries of a read that parses `bytes_to_read` and takes `indexed_entries`
// entries from the usage index.
std::size_t entry_room(std::uint64_t bytes_to_read, std::uint64_t indexed_entries) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(
        bytes_to_read / ENTRY_BYTES_ESTIMATE + indexed_entries + 64, MAX_RESERVED_ENTRIES));
}

// ---- Data directories and files ---------------------------------------------------------

// A path's text the way the user sees it: repeated separators and "." parts removed, no
// trailing separator; ".." and symbolic links are kept.
std::string normalize_text(const fs::path& path) {
    const std::string text = path.generic_string();
    if (text.empty()) {
        return text;
    }
    std::string out = text.front() == '/' ? "/" : "";
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t next = std::min(text.find('/', i), text.size());
        const std::string_view part(text.data() + i, next - i);
        if (!part.empty() && part != ".") {
            if (!out.empty() && out.back() != '/') {
                out += '/';
            }
            out += part;
        }
        i = next + 1;
    }
    if (out.empty()) {
        out = ".";
    }
    return fs::path(out).make_preferred().string();
}

struct LogFile {
    fs::path path;
    std::size_t source = 0;  // index into the sources
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> modified_ns;  // since the Unix epoch
    std::optional<FileIdentity> identity;     // only when the read keeps a usage index
};

bool is_log_file_name(std::string_view name) {
    return name.ends_with(".jsonl");
}

#if !defined(_WIN32)
// What one stat of a log file says: its size, modification time and (when asked for) its
// identity. A walk of a large history stats each file once.
void describe_from(const struct stat& info, bool with_identity, LogFile& file) {
    const FileIdentity identity = identity_from(info);
    if (S_ISREG(info.st_mode)) {
        file.size = identity.size;
        if (with_identity) {
            file.identity = identity;
        }
    }
    file.modified_ns = identity.modified_ns;
}

// Walks the directories below a data directory, each once (bind mounts and other loops are
// walked once), and describes the log files in it. Symbolic links to directories are not
// followed; those to files are.
class TreeWalker {
  public:
    // `listed`, when given, receives every directory listed and the directory of every
    // linked log file's target: where a change to the logs shows.
    TreeWalker(std::size_t source, bool with_identity, std::vector<fs::path>* listed)
        : m_source(source), m_with_identity(with_identity), m_listed(listed) {}

    // `out` takes the files found, one push_back at a time.
    template <class Out>
    void walk(const fs::path& directory, Out& out) {
        const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(directory.c_str()), ::closedir);
        struct stat info {};
        if (!listing || ::fstat(::dirfd(listing.get()), &info) != 0 ||
            !m_seen.insert({info.st_dev, info.st_ino}).second) {
            return;
        }
        if (m_listed != nullptr) {
            m_listed->push_back(directory);
        }
        const int at = ::dirfd(listing.get());
        while (const struct dirent* item = ::readdir(listing.get())) {
            const std::string_view name(item->d_name);
            if (name == "." || name == "..") {
                continue;
            }
            visit(at, directory / item->d_name, item->d_name, item->d_type, out);
        }
    }

  private:
    // `at` is the open directory that holds `name`: each file is looked up from it, not
    // along its whole path again.
    template <class Out>
    void visit(int at, fs::path path, const char* name, unsigned char type, Out& out) {
        struct stat info {};
        if (type == DT_UNKNOWN) {
            if (::fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                return;  // vanished since the listing
            }
            type = S_ISDIR(info.st_mode)   ? DT_DIR
                   : S_ISLNK(info.st_mode) ? DT_LNK
                   : S_ISREG(info.st_mode) ? DT_REG
                                           : DT_FIFO;
        }
        if (type == DT_DIR) {
            walk(path, out);
            return;
        }
        if (!is_log_file_name(name)) {
            return;
        }
        LogFile file{std::move(path), m_source, std::nullopt, std::nullopt, std::nullopt};
        if (::fstatat(at, name, &info, 0) == 0) {
            if (S_ISDIR(info.st_mode)) {
                return;
            }
            describe_from(info, m_with_identity, file);
        } else if (type != DT_LNK || ::fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return;  // vanished since the listing; a link to nothing is kept, undescribed
        }
        if (type == DT_LNK && m_listed != nullptr) {
            note_target_directory(file.path);
        }
        out.push_back(std::move(file));
    }

    void note_target_directory(const fs::path& link) {
        const std::unique_ptr<char, void (*)(void*)> target(::realpath(link.c_str(), nullptr),
                                                            ::free);
        if (target) {
            m_listed->push_back(fs::path(target.get()).parent_path());
        }
    }

    std::size_t m_source;
    bool m_with_identity;
    std::vector<fs::path>* m_listed;
    std::set<std::pair<dev_t, ino_t>> m_seen;
};
#else
class TreeWalker {
  public:
    TreeWalker(std::size_t source, bool with_identity, std::vector<fs::path>* listed)
        : m_source(source), m_with_identity(with_identity), m_listed(listed) {}

    template <class Out>
    void walk(const fs::path& directory, Out& out) {
        if (m_listed != nullptr) {
            m_listed->push_back(directory);
        }
        std::error_code error;
        fs::directory_iterator it(directory, fs::directory_options::skip_permission_denied, error);
        for (; !error && it != fs::directory_iterator(); it.increment(error)) {
            std::error_code status_error;
            const fs::file_status own = it->symlink_status(status_error);
            if (status_error) {
                continue;  // vanished since the listing
            }
            if (fs::is_directory(own)) {
                walk(it->path(), out);
            } else if (is_log_file_name(it->path().filename().string()) &&
                       !fs::is_directory(it->status(status_error))) {
                out.push_back(describe(it->path()));
            }
        }
    }

  private:
    LogFile describe(fs::path path) const {
        LogFile file{std::move(path), m_source, std::nullopt, std::nullopt, std::nullopt};
        if (m_with_identity) {
            file.identity = identity_of(file.path);
        }
        std::error_code error;
        if (const auto size = fs::file_size(file.path, error); !error) {
            file.size = size;
        }
        if (const auto modified = fs::last_write_time(file.path, error); !error) {
            using namespace std::chrono;
            file.modified_ns = duration_cast<nanoseconds>(
                                   fs::file_time_type::clock::to_sys(modified).time_since_epoch())
                                   .count();
        }
        return file;
    }

    std::size_t m_source;
    bool m_with_identity;
    std::vector<fs::path>* m_listed;
};
#endif

std::string join_paths(const std::vector<fs::path>& paths) {
    std::string out;
    for (const fs::path& path : paths) {
        out += out.empty() ? "" : ", ";
        out += path.string();
    }
    return "[" + out + "]";
}

// Whole microseconds of an hours value; throws for values that are not finite.
std::int64_t hours_to_micros(double hours) {
    if (!std::isfinite(hours) || std::fabs(hours) > 1e9) {
        throw std::invalid_argument("hours_back must be a finite number of hours");
    }
    return std::llround(hours * 3600.0 * 1e6);
}

// ---- Parsing ----------------------------------------------------------------------------

// Lone UTF-16 surrogate escapes ("\ud83d" cut from its pair, as a log writer may produce when
// it truncates text) become U+FFFD, so that the line can be read at all.
std::string repair_lone_surrogates(std::string_view text) {
    const auto hex_value = [&](std::size_t at) -> int {
        if (at + 4 > text.size()) {
            return -1;
        }
        int value = 0;
        for (std::size_t i = at; i < at + 4; ++i) {
            const char c = text[i];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) {
                return -1;
            }
            value = value * 16 + digit;
        }
        return value;
    };
    const auto escape_at = [&](std::size_t at) {
        return at + 1 < text.size() && text[at] == '\\' && text[at + 1] == 'u' ? hex_value(at + 2)
                                                                               : -1;
    };
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            in_string = !in_string;
        } else if (in_string && c == '\\') {
            const int code = escape_at(i);
            if (code >= 0xD800 && code <= 0xDBFF) {
                const int low = escape_at(i + 6);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    out.append(text.substr(i, 12));
                    i += 12;
                } else {
                    out += "\\ufffd";
                    i += 6;
                }
                continue;
            }
            if (code >= 0xDC00 && code <= 0xDFFF) {
                out += "\\ufffd";
                i += 6;
                continue;
            }
            out.append(text.substr(i, 2));
            i += 2;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

bool needs_lenient_parse(simdjson::error_code error) {
    return error == simdjson::NUMBER_ERROR || error == simdjson::STRING_ERROR ||
           error == simdjson::NUMBER_OUT_OF_RANGE;
}

// One line that passed the time cut-off and matters after it: it has a duplicate key, an
// entry or a raw line.
struct LineRecord {
    // The duplicate key, kept in its range's key texts; key_size is 0 for a line without one
    // (a key is never empty: it holds a ":").
    std::size_t key_begin = 0;
    std::size_t key_size = 0;
    KeyHash key_hash;
    std::optional<utils::Instant> time;
    std::optional<core::UsageEntry> entry;
    std::optional<utils::Json> raw;

    bool has_key() const { return key_size != 0; }
};

// The records of a range, in blocks of a fixed size. Not a vector: a vector of a range's
// records grows by copying into ever larger blocks, which the heaps of the parsing threads
// keep after the range is merged (the entries' strings pin them); blocks of one size are
// reused range after range. Not a deque either: a record is larger than a deque's node, so
// a deque allocates once per record.
class RecordQueue {
  public:
    static constexpr std::size_t BLOCK = 16;

    template <class Queue, class Record>
    class Iterator {
      public:
        Iterator(Queue* queue, std::size_t at) : m_queue(queue), m_at(at) {}
        Record& operator*() const { return (*m_queue)[m_at]; }
        Iterator& operator++() {
            ++m_at;
            return *this;
        }
        bool operator!=(const Iterator& other) const { return m_at != other.m_at; }

      private:
        Queue* m_queue;
        std::size_t m_at;
    };

    void push_back(LineRecord&& record) {
        if (m_size == m_blocks.size() * BLOCK) {
            m_blocks.emplace_back().reserve(BLOCK);
        }
        m_blocks.back().push_back(std::move(record));
        ++m_size;
    }
    LineRecord& operator[](std::size_t i) { return m_blocks[i / BLOCK][i % BLOCK]; }
    const LineRecord& operator[](std::size_t i) const { return m_blocks[i / BLOCK][i % BLOCK]; }
    LineRecord& front() { return (*this)[0]; }
    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    Iterator<RecordQueue, LineRecord> begin() { return {this, 0}; }
    Iterator<RecordQueue, LineRecord> end() { return {this, m_size}; }
    Iterator<const RecordQueue, const LineRecord> begin() const { return {this, 0}; }
    Iterator<const RecordQueue, const LineRecord> end() const { return {this, m_size}; }

  private:
    std::vector<std::vector<LineRecord>> m_blocks;  // each with room for BLOCK records
    std::size_t m_size = 0;
};

struct RangeResult {
    RecordQueue records;
    // The records' duplicate keys, one after the other: one buffer per range rather than one
    // string per record, so the merging thread frees one block instead of thousands.
    std::string key_texts;
    std::size_t lines_read = 0;
    std::size_t cut_off = 0;     // lines dropped by the time cut-off
    std::size_t copies = 0;      // lines dropped as copies of an earlier line of the range
    std::size_t lines_seen = 0;  // every line, blank ones included
    std::exception_ptr failure;  // the file cannot be used

    std::string_view key_of(const LineRecord& record) const {
        return std::string_view(key_texts).substr(record.key_begin, record.key_size);
    }
    // What a read that keeps a usage index derived from the range's lines, before the
    // cut-off and the duplicate test.
    struct IndexPiece {
        std::string records;  // LineEncoder's stream, one segment
        std::size_t entries = 0;
        // The part of `records` and of the lines up to the last line that ended with "\n",
        // and the offset after it; nullopt when no line of the range ended.
        std::size_t complete_bytes = 0;
        std::size_t complete_lines = 0;
        std::optional<std::uint64_t> complete_end;
        std::optional<std::uint64_t> end;  // after the last line read
    };
    std::optional<IndexPiece> piece;
    // A line that makes the file unusable: its number within the range and what is wrong.
    enum class BadLine { none, invalid_utf8, not_an_object } bad_line = BadLine::none;
    std::size_t bad_line_number = 0;
};

struct Settings {
    std::optional<utils::Instant> cutoff;
    core::CostMode mode = core::CostMode::AUTO;
    bool include_raw = false;
    bool all_raw = false;
    // Every copy of a response is handed on (a memo's read: the memo tells copies apart
    // itself, since which copy counts depends on the cut-off).
    bool keep_copies = false;
    bool debug = false;
    bool keep_ids = true;
    std::uint64_t range_bytes = std::uint64_t{32} << 20;
    std::uint64_t walk_read_bytes = std::uint64_t{1} << 20;
    std::vector<core::UsageSource> sources;
    std::vector<utils::Json> source_json;

    // Whether the cut-off leaves out a line of this time (a line without one is kept).
    bool cuts(const std::optional<utils::Instant>& time) const {
        return cutoff && time && *time < *cutoff;
    }
};

class FileFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Hands the lines in the first `bytes` of a file's indexed records to `take(line)`, and
// notes in `range` how they end, as a range read just now would: the lines read and seen, a
// damaged record as the failure, and the file's bad line (with all of its records).
template <class Take>
void replay_lines(const IndexedFile& indexed, std::size_t bytes, RangeResult& range, Take&& take) {
    try {
        LineDecoder decoder(indexed.records.view().substr(0, bytes));
        IndexedLine line;
        while (decoder.next(line)) {
            ++range.lines_read;
            take(line);
        }
        if (decoder.failed()) {
            throw FileFailure("damaged usage index record");
        }
    } catch (const std::exception&) {
        range.failure = std::current_exception();
    }
    const bool whole = bytes == indexed.records.size();
    range.lines_seen = whole ? indexed.lines : indexed.complete_lines;
    if (whole && indexed.bad_kind != 0) {
        range.bad_line = indexed.bad_kind == 1 ? RangeResult::BadLine::invalid_utf8
                                               : RangeResult::BadLine::not_an_object;
        range.bad_line_number = indexed.bad_line;
    }
}

// Hash of a duplicate key -> the records of one range with an entry under it. An
// open-addressing table kept from range to range: a range's keys cost no allocation, and
// clearing touches only the slots it used.
class RangeKeys {
  public:
    void clear() {
        for (const std::size_t slot : m_used) {
            m_slots[slot] = Slot{};
        }
        m_used.clear();
    }

    void add(std::size_t hash, std::size_t record) {
        if (2 * (m_used.size() + 1) > m_slots.size()) {
            grow();
        }
        place(Slot{hash, record + 1});
    }

    // Calls `visit(record)` for the records under `hash` until it returns false.
    template <class Visit>
    void for_each(std::size_t hash, Visit&& visit) const {
        if (m_slots.empty()) {
            return;
        }
        const std::size_t mask = m_slots.size() - 1;
        for (std::size_t i = hash & mask; m_slots[i].record != 0; i = (i + 1) & mask) {
            if (m_slots[i].hash == hash && !visit(m_slots[i].record - 1)) {
                return;
            }
        }
    }

  private:
    struct Slot {
        std::size_t hash = 0;
        std::size_t record = 0;  // the record's index plus one; 0: a free slot
    };

    void place(const Slot& slot) {
        const std::size_t mask = m_slots.size() - 1;
        std::size_t i = slot.hash & mask;
        while (m_slots[i].record != 0) {
            i = (i + 1) & mask;
        }
        m_slots[i] = slot;
        m_used.push_back(i);
    }

    void grow() {
        std::vector<Slot> kept;
        kept.reserve(m_used.size());
        for (const std::size_t slot : m_used) {
            kept.push_back(m_slots[slot]);
        }
        m_slots.assign(std::max<std::size_t>(64, 2 * m_slots.size()), Slot{});
        m_used.clear();
        for (const Slot& slot : kept) {
            place(slot);
        }
    }

    std::vector<Slot> m_slots;  // size a power of two, at most half used
    std::vector<std::size_t> m_used;
};

// Gives `entry` the counts and cost of a longer copy of its response.
void take_counts(core::UsageEntry& entry, const core::TokenCounts& counts, double cost) {
    entry.input_tokens = counts.input_tokens;
    entry.output_tokens = counts.output_tokens;
    entry.cache_creation_tokens = counts.cache_creation_tokens;
    entry.cache_read_tokens = counts.cache_read_tokens;
    entry.cost_usd = cost;
}

// Everything one thread needs to turn ranges of files into line records; reused across
// ranges so buffers and parser memory are allocated once.
class RangeParser {
  public:
    // `replays_only`: the parser only takes files from the usage index and needs no room
    // for parsing lines.
    explicit RangeParser(const Settings& settings, bool replays_only = false)
        : m_settings(settings),
          m_reader(READ_SIZE, READ_BUFFER_LIMIT, READ_BUFFER_LIMIT, KEEP_TOUCHED) {
        if (!replays_only) {
            reserve_parser(PARSER_CAPACITY);
        }
    }

    // With `indexing`, every line is described in full for the usage index (see
    // RangeResult::piece) and then taken through the same steps as an indexed line.
    RangeResult parse(const LogFile& file, std::uint64_t begin, std::optional<std::uint64_t> end,
                      bool indexing = false) {
        RangeResult result;
        m_result = &result;
        m_file = &file;
        m_line_number = 0;
        m_range_keys.clear();
        m_longest_line = 0;
        m_encoder.reset();
        if (indexing) {
            m_encoder.emplace(result.piece.emplace().records);
            m_encoder->begin_segment();
        }
        try {
            m_reader.read(
                file.path, begin, end, [this](std::string_view text) { return on_line(text); },
                [this] { return on_overlong_line(); });
        } catch (const std::exception&) {
            result.failure = std::current_exception();
        }
        if (m_longest_line > KEEP_TOUCHED) {
            release_document_pages(m_longest_line);
        }
        if (m_encoder) {
            result.piece->entries = m_encoder->entries();
            m_encoder.reset();
        }
        m_result = nullptr;
        return result;
    }

    // The first `bytes` of an indexed file's records (all of them: with the file's lines
    // and its bad line, if any) as a range read just now would give them.
    RangeResult replay(const LogFile& file, const IndexedFile& indexed, std::size_t bytes) {
        RangeResult result;
        m_result = &result;
        m_file = &file;
        m_line_number = 0;
        m_range_keys.clear();
        replay_lines(indexed, bytes, result,
                     [this](const IndexedLine& line) { select(line, std::nullopt); });
        m_result = nullptr;
        return result;
    }

    // One line on its own, as a range holding only it. `text` must be followed by
    // LineReader::PADDING readable bytes.
    RangeResult parse_line(const LogFile& file, std::string_view text) {
        RangeResult result;
        m_result = &result;
        m_file = &file;
        m_line_number = 0;
        m_range_keys.clear();
        handle_line(text);
        m_result = nullptr;
        return result;
    }

    // line::map_line for a described line: the cost by the read's mode and prices.
    std::optional<core::UsageEntry> map_indexed(const IndexedLine& line) {
        if (!line.has_entry || !line.time) {
            return std::nullopt;
        }
        const std::optional<double> cost = indexed_cost(line);
        if (!cost) {
            return std::nullopt;
        }
        core::UsageEntry entry;
        entry.timestamp = *line.time;
        take_counts(entry, line.tokens, *cost);
        entry.model = shared_text(line.model, m_recent.model);
        if (m_settings.keep_ids) {
            entry.message_id.assign(line.message_id);
            entry.request_id.assign(line.request_id);
        }
        entry.project = shared_text(line.project, m_recent.project);
        entry.source = m_settings.sources[m_file->source];
        return entry;
    }

    // The cost of a described line by the read's mode and prices; nullopt when the line
    // yields no entry for it.
    std::optional<double> indexed_cost(const IndexedLine& line) {
        try {
            if (m_settings.mode == core::CostMode::CACHED &&
                line.carried != IndexedLine::Carried::none) {
                if (line.carried == IndexedLine::Carried::invalid) {
                    throw core::DataError(core::DataError::Kind::bad_value,
                                          "carried cost is not a number");
                }
                return line.carried_value;
            }
            return m_pricing.calculate_cost_uncached(line.model, line.tokens);
        } catch (const core::DataError& error) {
            if (m_settings.debug) {
                log().debug("Failed to map entry: " + std::string(error.kind_name()) + ": " +
                            error.what());
            }
            return std::nullopt;
        }
    }

    // The cost of a later copy of `kept`'s response when the copy has more output tokens and
    // yields an entry. Streamed responses repeat their copies by the thousand: a longer one
    // only needs its cost, not a whole entry.
    std::optional<double> longer_copy_cost(const IndexedLine& line, const core::UsageEntry& kept) {
        if (!line.time || !line.has_entry || line.tokens.output_tokens <= kept.output_tokens) {
            return std::nullopt;
        }
        return indexed_cost(line);
    }

    // A described limit-candidate line as the raw line a read hands on; `parsed`: the line
    // as JSON already.
    utils::Json raw_of(const IndexedLine& line,
                       std::optional<utils::Json> parsed = std::nullopt) const {
        utils::Json raw = parsed ? std::move(*parsed) : utils::Json::parse(line.raw);
        raw["source"] = m_settings.source_json[m_file->source];
        return raw;
    }

    const Settings& settings() const { return m_settings; }

    // The file whose lines are described (for an entry's source).
    void set_file(const LogFile& file) { m_file = &file; }

  private:
    bool on_line(std::string_view text) {
        m_longest_line = std::max(m_longest_line, text.size());
        const bool go_on = handle_line(text);
        mark_line_end();
        return go_on;
    }

    // A line too long to read is skipped like one that does not parse.
    bool on_overlong_line() {
        ++m_line_number;
        ++m_result->lines_seen;
        if (m_settings.debug) {
            log().debug("Failed to parse JSON line in " + m_file->path.string() +
                        ": line longer than " + std::to_string(LineReader::MAX_LINE) + " bytes");
        }
        mark_line_end();
        return true;
    }

    // Notes how far the index piece reaches after each line.
    void mark_line_end() {
        if (!m_result->piece) {
            return;
        }
        RangeResult::IndexPiece& piece = *m_result->piece;
        piece.end = m_reader.line_end();
        if (m_reader.line_complete()) {
            piece.complete_bytes = piece.records.size();
            piece.complete_lines = m_result->lines_seen;
            piece.complete_end = m_reader.line_end();
        }
    }

    // The document holds no view into anything the read keeps, so after a range with a line
    // longer than KEEP_TOUCHED the pages it touched beyond that are given back (as the line
    // reader does with its buffer). The bounds stay inside what the document allocated for
    // its capacity: at least a byte of strings and a tape word per byte of capacity.
    void release_document_pages(std::size_t line_size) {
        const std::size_t capacity = m_document.capacity();
        const std::size_t strings = std::min(capacity, 2 * line_size + simdjson::SIMDJSON_PADDING);
        const std::size_t tape_words = std::min(capacity, line_size + 3);
        if (strings > KEEP_TOUCHED) {
            utils::release_pages(m_document.string_buf.get() + KEEP_TOUCHED,
                                 strings - KEEP_TOUCHED);
        }
        if (tape_words * sizeof(std::uint64_t) > KEEP_TOUCHED) {
            utils::release_pages(reinterpret_cast<char*>(m_document.tape.get()) + KEEP_TOUCHED,
                                 tape_words * sizeof(std::uint64_t) - KEEP_TOUCHED);
        }
    }

    bool handle_line(std::string_view text) {
        ++m_line_number;
        ++m_result->lines_seen;
        text = utils::trim(text);
        if (text.empty()) {
            return true;
        }
        if (text.size() > m_parser.capacity()) {
            reserve_parser(std::max(text.size(), 2 * m_parser.capacity()));
        }
        const auto document =
            m_parser.parse_into_document(m_document, text.data(), text.size(), false);
        if (document.error() != simdjson::SUCCESS) {
            return on_parse_error(text, document.error());
        }
        const element root = document.value_unsafe();
        if (root.type() == simdjson::dom::element_type::OBJECT) {
            m_index.build(root.get_object().value_unsafe());
            return on_value(DomValue{root, &m_index});
        }
        return on_value(DomValue{root, nullptr});
    }

    // simdjson sizes its parser's and its document's buffers for exactly the longest line so
    // far. Growing them a line at a time leaves each outgrown buffer's touched pages behind in
    // the heap (tens of megabytes after the multi-megabyte tool results of a heavy user); a
    // large first reservation costs only address space, as pages are touched only as lines
    // use them. The document is our own so that it can be reserved too. Where the address
    // space cannot be had, simdjson allocates for each longer line as it parses it.
    void reserve_parser(std::size_t capacity) {
        if (m_parser.allocate(capacity) != simdjson::SUCCESS ||
            m_document.allocate(capacity) != simdjson::SUCCESS) {
            std::ignore = m_parser.allocate(0);
            std::ignore = m_document.allocate(0);
        }
    }

    bool on_parse_error(std::string_view text, simdjson::error_code error) {
        if (error == simdjson::UTF8_ERROR || !simdjson::validate_utf8(text.data(), text.size())) {
            return fail(RangeResult::BadLine::invalid_utf8);
        }
        if (needs_lenient_parse(error)) {
            try {
                const utils::Json value = utils::Json::parse(repair_lone_surrogates(text));
                return on_value(JsonRef{&value});
            } catch (const utils::Json::exception&) {
                // Not readable this way either: reported below like any other bad line.
            }
        }
        if (m_settings.debug) {
            log().debug("Failed to parse JSON line in " + m_file->path.string() + ": " +
                        simdjson::error_message(error));
        }
        return true;
    }

    bool fail(RangeResult::BadLine what) {
        m_result->bad_line = what;
        m_result->bad_line_number = m_line_number;
        return false;
    }

    template <class V>
    bool on_value(const V& value) {
        ++m_result->lines_read;
        if (!core::is_object(value)) {
            return fail(RangeResult::BadLine::not_an_object);
        }
        process(value);
        return true;
    }

    template <class V>
    void process(const V& line) {
        if (m_encoder) {
            IndexedLine described;
            std::optional<utils::Json> raw = describe(line, described);
            if (described.key || described.has_entry || described.candidate) {
                m_encoder->add(described);
                select(described, std::move(raw));
            } else if (m_settings.cuts(described.time)) {
                ++m_result->cut_off;
            }
            return;
        }
        const auto stamp = core::member(line, "timestamp");
        const std::optional<utils::Instant> time =
            stamp ? m_timestamps.parse_value(*stamp) : std::nullopt;
        if (m_settings.cuts(time)) {
            ++m_result->cut_off;
            return;
        }
        const bool has_key = line::dedup_key_into(line, m_key);
        const KeyHash key_hash = has_key ? hash_key(m_key) : KeyHash{};
        if (has_key && !m_settings.keep_copies) {
            if (core::UsageEntry* kept = kept_copy(m_key, key_hash)) {
                ++m_result->copies;
                if (time) {
                    take_longer_copy(line, *time, *kept);
                }
                return;
            }
        }
        LineRecord record;
        record.time = time;
        if (has_key) {
            record.key_begin = m_result->key_texts.size();
            record.key_size = m_key.size();
            record.key_hash = key_hash;
            m_result->key_texts += m_key;
        }
        if (time) {
            record.entry = map(line, *time);
        }
        if (m_settings.include_raw && (m_settings.all_raw || line::is_limit_candidate(line))) {
            record.raw = core::JsonAccess<V>::to_json(line);
            (*record.raw)["source"] = m_settings.source_json[m_file->source];
        }
        if (record.has_key() && record.entry) {
            m_range_keys.add(key_hash.low, m_result->records.size());
        }
        if (record.has_key() || record.entry || record.raw) {
            m_result->records.push_back(std::move(record));
        }
    }

    // Everything the steps after reading need of a line (see IndexedLine), with views into
    // this parser's buffers; the line as JSON when limit detection looks at it.
    template <class V>
    std::optional<utils::Json> describe(const V& line, IndexedLine& out) {
        const auto stamp = core::member(line, "timestamp");
        out.time = stamp ? m_timestamps.parse_value(*stamp) : std::nullopt;
        if (line::dedup_key_into(line, m_key)) {
            out.key = m_key;
        }
        if (out.time) {
            describe_entry(line, out);
        }
        if (!line::is_limit_candidate(line)) {
            return std::nullopt;
        }
        utils::Json raw = core::JsonAccess<V>::to_json(line);
        m_raw_text = raw.dump(-1, ' ', false, utils::Json::error_handler_t::replace);
        out.candidate = true;
        out.raw = m_raw_text;
        return raw;
    }

    // The usage part of line::map_line, without the cost: it depends on the cost mode and
    // the prices, which are applied after the index.
    template <class V>
    void describe_entry(const V& line, IndexedLine& out) {
        using A = core::JsonAccess<V>;
        using line::given_text;
        using line::member;
        try {
            out.tokens = core::TokenExtractor::extract(line, m_settings.debug);
            const core::TokenCounts& tokens = out.tokens;
            if (tokens.input_tokens == 0 && tokens.output_tokens == 0 &&
                tokens.cache_creation_tokens == 0 && tokens.cache_read_tokens == 0) {
                return;
            }
            m_model_text = core::DataConverter::model_name(line, "unknown");
            auto carried = member(line, "cost");
            if (!carried || !core::is_truthy(*carried)) {
                carried = member(line, "cost_usd");
            }
            if (carried && A::type(*carried) != core::JsonType::null) {
                out.carried = IndexedLine::Carried::invalid;
                if (A::type(*carried) == core::JsonType::number) {
                    out.carried = IndexedLine::Carried::value;
                    out.carried_value = A::number(*carried).as_double();
                } else if (A::type(*carried) == core::JsonType::string) {
                    try {
                        out.carried_value = core::parse_cost_text(A::string(*carried));
                        out.carried = IndexedLine::Carried::value;
                    } catch (const core::DataError&) {
                        // Only "cached" mode reads the carried cost: there the line has no entry.
                    }
                }
            }
            m_message_text = given_text(member(line, "message_id"));
            if (m_message_text.empty()) {
                if (const auto message = member(line, "message")) {
                    m_message_text = given_text(member(*message, "id"));
                }
            }
            m_request_text = given_text(member(line, "request_id"));
            if (m_request_text.empty()) {
                m_request_text = given_text(member(line, "requestId"));
            }
            if (m_request_text.empty()) {
                m_request_text = "unknown";
            }
            m_project_text = line::project_of(line);
        } catch (const core::DataError& error) {
            if (m_settings.debug) {
                log().debug("Failed to map entry: " + std::string(error.kind_name()) + ": " +
                            error.what());
            }
            return;
        }
        out.has_entry = true;
        out.model = m_model_text;
        out.project = m_project_text;
        out.message_id = m_message_text;
        out.request_id = m_request_text;
    }

    // The time cut-off and the duplicate test of `process`, for a described line.
    void select(const IndexedLine& line, std::optional<utils::Json> raw) {
        if (m_settings.cuts(line.time)) {
            ++m_result->cut_off;
            return;
        }
        const KeyHash key_hash = line.key ? hash_key(*line.key) : KeyHash{};
        if (line.key && !m_settings.keep_copies) {
            if (core::UsageEntry* kept = kept_copy(*line.key, key_hash)) {
                ++m_result->copies;
                if (line.time) {
                    take_longer_indexed_copy(line, *kept);
                }
                return;
            }
        }
        LineRecord record;
        record.time = line.time;
        if (line.key) {
            record.key_begin = m_result->key_texts.size();
            record.key_size = line.key->size();
            record.key_hash = key_hash;
            m_result->key_texts += *line.key;
        }
        if (line.time) {
            record.entry = map_indexed(line);
        }
        if (m_settings.include_raw && line.candidate) {
            record.raw = raw_of(line, std::move(raw));
        }
        if (record.has_key() && record.entry) {
            m_range_keys.add(key_hash.low, m_result->records.size());
        }
        if (record.has_key() || record.entry || record.raw) {
            m_result->records.push_back(std::move(record));
        }
    }

    void take_longer_indexed_copy(const IndexedLine& line, core::UsageEntry& kept) {
        if (const std::optional<double> cost = longer_copy_cost(line, kept)) {
            take_counts(kept, line.tokens, *cost);
        }
    }

    // `text` as a shared text: `recent` when it reads the same, else the one of the read
    // that does (sessions alternate between a few models and projects), which becomes
    // `recent`.
    const core::SharedText& shared_text(std::string_view text, core::SharedText& recent) {
        if (recent != text) {
            auto it = m_texts.find(text);
            if (it == m_texts.end()) {
                it = m_texts.emplace(std::string(text), core::SharedText(text)).first;
            }
            recent = it->second;
        }
        return recent;
    }

    // The entry of an earlier line of this range with the same duplicate key, if any.
    core::UsageEntry* kept_copy(std::string_view key, const KeyHash& hash) {
        core::UsageEntry* kept = nullptr;
        m_range_keys.for_each(hash.low, [&](std::size_t record) {
            LineRecord& earlier = m_result->records[record];
            if (m_result->key_of(earlier) == key) {
                kept = &*earlier.entry;
                return false;
            }
            return true;
        });
        return kept;
    }

    // A later copy of a response in the same range (see Merger::take_longer_copy): only a
    // copy with more output tokens is mapped in full, to check it yields an entry and to get
    // its cost.
    template <class V>
    void take_longer_copy(const V& line, const utils::Instant& time, core::UsageEntry& kept) {
        core::TokenCounts tokens;
        try {
            tokens = core::TokenExtractor::extract(line, false);
        } catch (const core::DataError&) {
            return;  // no entry from this copy
        }
        if (tokens.output_tokens <= kept.output_tokens) {
            return;
        }
        if (const auto copy = map(line, time); copy && copy->output_tokens > kept.output_tokens) {
            take_counts(kept, core::token_counts(*copy), copy->cost_usd);
        }
    }

    template <class V>
    std::optional<core::UsageEntry> map(const V& line, const utils::Instant& time) {
        const line::MapContext context{m_settings.mode, &m_pricing,
                                       &m_settings.sources[m_file->source], m_settings.debug,
                                       &m_recent};
        try {
            std::optional<core::UsageEntry> entry = line::map_line(line, time, context);
            if (entry && !m_settings.keep_ids) {
                entry->message_id = std::string();
                entry->request_id = std::string();
            }
            return entry;
        } catch (const core::DataError& error) {
            if (m_settings.debug) {
                log().debug("Failed to map entry: " + std::string(error.kind_name()) + ": " +
                            error.what());
            }
            return std::nullopt;
        }
    }

    const Settings& m_settings;
    line::RecentTexts m_recent;
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };
    // The model and project texts of indexed lines, each shared by its entries.
    std::unordered_map<std::string, core::SharedText, TextHash, std::equal_to<>> m_texts;
    std::size_t m_longest_line = 0;  // in the range being parsed
    LineReader m_reader;
    simdjson::dom::parser m_parser;
    simdjson::dom::document m_document;
    core::PricingCalculator m_pricing;
    core::TimestampProcessor m_timestamps;
    RangeResult* m_result = nullptr;
    const LogFile* m_file = nullptr;
    // Hash of a duplicate key -> the records of this range with an entry under it.
    RangeKeys m_range_keys;
    MemberIndex m_index;
    std::string m_key;  // the duplicate key of the line being processed
    std::size_t m_line_number = 0;
    // Reads that keep a usage index: the encoder of the range's piece, and the texts of the
    // line being described.
    std::optional<LineEncoder> m_encoder;
    std::string m_model_text;
    std::string m_project_text;
    std::string m_message_text;
    std::string m_request_text;
    std::string m_raw_text;
};

// ---- Merging in walk order --------------------------------------------------------------

// The duplicate keys of a whole read, by their 128-bit hashes, each with the index of its
// entry (or NO_KEY_ENTRY when its line yielded none in the end): an open-addressing table,
// no allocation per key and no key text kept.
class KeyTable {
  public:
    static constexpr std::uint32_t NO_KEY_ENTRY = std::numeric_limits<std::uint32_t>::max();

    // The entry index stored for the key; nullptr when the key is not in the table.
    std::uint32_t* find(const KeyHash& key) {
        if (m_slots.empty()) {
            return nullptr;
        }
        const std::size_t mask = m_slots.size() - 1;
        for (std::size_t i = key.low & mask;; i = (i + 1) & mask) {
            Slot& slot = m_slots[i];
            if (!slot.used) {
                return nullptr;
            }
            if (slot.key == key) {
                return &slot.entry;
            }
        }
    }

    // Adds the key, which is not in the table yet.
    void insert(const KeyHash& key, std::size_t entry) {
        if (entry >= NO_KEY_ENTRY) {
            throw std::length_error("too many duplicate keys");
        }
        if (4 * (m_count + 1) > 3 * m_slots.size()) {
            grow();
        }
        place(Slot{key, static_cast<std::uint32_t>(entry), true});
        ++m_count;
    }

  private:
    struct Slot {
        KeyHash key;
        std::uint32_t entry = NO_KEY_ENTRY;
        bool used = false;
    };

    void place(const Slot& slot) {
        const std::size_t mask = m_slots.size() - 1;
        std::size_t i = slot.key.low & mask;
        while (m_slots[i].used) {
            i = (i + 1) & mask;
        }
        m_slots[i] = slot;
    }

    void grow() {
        std::vector<Slot> old = std::move(m_slots);
        m_slots.assign(std::max<std::size_t>(1024, 2 * old.size()), Slot{});
        for (const Slot& slot : old) {
            if (slot.used) {
                place(slot);
            }
        }
    }

    std::vector<Slot> m_slots;  // size a power of two, at most three quarters used
    std::size_t m_count = 0;
};

// How a file comes into a read that keeps a usage index.
struct FilePlan {
    // Records taken from the index: the first `indexed_bytes` of `indexed->records`.
    const IndexedFile* indexed = nullptr;
    std::size_t indexed_bytes = 0;
    bool indexing = false;  // what is read goes into the index
    // Nothing of the file is taken in: it was written before the cut-off, or a memo holds
    // it as it is.
    bool skip = false;
    bool replay = true;  // false: a memo holds the indexed records' lines already
};

// A line that makes the file unusable becomes the range's failure; `first_line` is the
// number of the file's lines before the range.
void note_bad_line(RangeResult& range, std::size_t first_line) {
    if (range.bad_line == RangeResult::BadLine::none) {
        return;
    }
    const std::string line = "line " + std::to_string(first_line + range.bad_line_number);
    range.failure = std::make_exception_ptr(FileFailure(
        range.bad_line == RangeResult::BadLine::invalid_utf8 ? "invalid UTF-8 in " + line
                                                             : line + " is not a JSON object"));
}

void report_failure(const LogFile& file, const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        log().warning("Failed to read file " + file.path.string() + ": " + error.what());
        std::error_code ignored;
        utils::Json context = utils::Json::object();
        context["file_exists"] = fs::exists(file.path, ignored);
        utils::report_file_error(error, file.path.string(), "read", context);
    }
}

class Merger {
  public:
    explicit Merger(bool want_raw) {
        if (want_raw) {
            m_raw.emplace();
        }
    }

    // Room for the entries of a read: `bytes_to_read`, the size of the ranges it reads, and
    // `indexed_entries`, the entries of the records it takes from the usage index (in all).
    // As many as the input can hold (one per ENTRY_BYTES_ESTIMATE), so that the vector never
    // grows by copying and is handed over as it is. Only the part that entries fill is ever
    // touched; the rest stays address space, never memory in use.
    void reserve(std::uint64_t bytes_to_read, std::uint64_t indexed_entries) {
        try {
            const std::size_t room = entry_room(bytes_to_read, indexed_entries);
            m_entries.reserve(room);
            m_times.reserve(room);
        } catch (const std::bad_alloc&) {
            // Without the room the vector grows as entries come.
        }
    }

    // Starts a file; what it adds is taken back when it fails later.
    void begin_file(std::size_t /*position*/, const FilePlan& /*plan*/) {
        m_entries_mark = m_entries.size();
        m_raw_mark = m_raw ? m_raw->size() : 0;
        m_undo.clear();
        m_claimed.clear();
        m_read = m_filtered = m_mapped = m_lines_seen = 0;
    }

    // Adds the next range of the file, in reading order. False when the file failed in this
    // range: everything the file added is taken back (its keys stay registered, without an
    // entry) and the failure is reported.
    bool merge_range(const LogFile& file, RangeResult& range) {
        m_read += range.lines_read;
        m_filtered += range.cut_off + range.copies;
        for (LineRecord& record : range.records) {
            if (!merge_record(record)) {
                ++m_filtered;
            } else if (m_last_kept) {
                ++m_mapped;
            }
        }
        return end_range(file, range);
    }

    // The file's records in the usage index, as merge_range would take them from
    // RangeParser::replay, without a record made of each line: the window of a current index
    // is tens of thousands of lines, most of them copies of a streamed response.
    bool merge_indexed(const LogFile& file, const FilePlan& plan, RangeParser& mapper) {
        RangeResult status;  // how the records end; it holds none of them
        mapper.set_file(file);
        replay_lines(*plan.indexed, plan.indexed_bytes, status,
                     [&](const IndexedLine& line) { merge_line(line, mapper); });
        m_read += status.lines_read;
        return end_range(file, status);
    }

    void end_file(const LogFile& file) const {
        if (!log().enabled_for(utils::LogLevel::debug)) {
            return;  // a read of the window ends hundreds of files: no text made for nothing
        }
        log().debug("File " + file.path.filename().string() + ": " + std::to_string(m_read) +
                    " read, " + std::to_string(m_filtered) + " filtered out, " +
                    std::to_string(m_mapped) + " successfully mapped");
    }

    // The entries in reading order. The merger's own memory is given back first.
    std::vector<core::UsageEntry> take_entries() {
        m_seen = KeyTable();
        return std::move(m_entries);
    }
    // The entries' times (utils::Instant::utc_us), in the same order: a sort reads them here
    // rather than from entries spread over megabytes.
    std::vector<std::int64_t> take_times() { return std::move(m_times); }
    std::optional<std::vector<utils::Json>>& raw_lines() { return m_raw; }

  private:
    struct Undo {
        std::size_t index;
        core::TokenCounts tokens;
        double cost;
    };

    // The end of a range: a bad line fails the file, and a failed file is taken back.
    bool end_range(const LogFile& file, RangeResult& range) {
        const std::size_t first_line = m_lines_seen;
        m_lines_seen += range.lines_seen;
        note_bad_line(range, first_line);
        if (range.failure) {
            roll_back();
            report_failure(file, range.failure);
            return false;
        }
        return true;
    }

    // The cut-off and the duplicate test of RangeParser::select and merge_record at once, for
    // one indexed line: a copy of a response, in this file or an earlier one, only lends its
    // counts to the entry when it has more output tokens.
    void merge_line(const IndexedLine& line, RangeParser& mapper) {
        const Settings& settings = mapper.settings();
        if (settings.cuts(line.time)) {
            ++m_filtered;
            return;
        }
        KeyHash key_hash;
        if (line.key) {
            key_hash = hash_key(*line.key);
            if (const std::uint32_t* entry = m_seen.find(key_hash)) {
                ++m_filtered;
                if (*entry != KeyTable::NO_KEY_ENTRY) {
                    take_longer_indexed_copy(*entry, line, mapper);
                }
                return;
            }
        }
        if (std::optional<core::UsageEntry> entry =
                line.time ? mapper.map_indexed(line) : std::nullopt) {
            keep(std::move(*entry), line.key ? &key_hash : nullptr);
            ++m_mapped;
        }
        if (m_raw && line.candidate) {
            m_raw->push_back(mapper.raw_of(line));
        }
    }

    void take_longer_indexed_copy(std::size_t index, const IndexedLine& line, RangeParser& mapper) {
        core::UsageEntry& entry = m_entries[index];
        if (const std::optional<double> cost = mapper.longer_copy_cost(line, entry)) {
            note_undo(index);
            take_counts(entry, line.tokens, *cost);
        }
    }

    // Applies the duplicate test to one record; false when the record was a duplicate.
    bool merge_record(LineRecord& record) {
        m_last_kept = false;
        if (record.has_key()) {
            if (const std::uint32_t* entry = m_seen.find(record.key_hash)) {
                take_longer_copy(*entry == KeyTable::NO_KEY_ENTRY ? NO_ENTRY : *entry,
                                 record.entry);
                return false;
            }
        }
        if (record.entry) {
            keep(std::move(*record.entry), record.has_key() ? &record.key_hash : nullptr);
            m_last_kept = true;
        }
        if (record.raw && m_raw) {
            m_raw->push_back(std::move(*record.raw));
        }
        return true;
    }

    // Adds an entry, which claims its duplicate key when it has one (a line without an entry
    // does not).
    void keep(core::UsageEntry&& entry, const KeyHash* key) {
        if (key != nullptr) {
            m_seen.insert(*key, m_entries.size());
            m_claimed.push_back(*key);
        }
        m_times.push_back(entry.timestamp.utc_us);
        m_entries.push_back(std::move(entry));
    }

    // Claude Code logs one line per content block of a response, each with the whole usage
    // object; only the last holds the real output count. The entry keeps its first copy's
    // time, ids, model and project, and takes the counts and cost of the copy with the most
    // output tokens (the first of equals).
    void take_longer_copy(std::size_t index, const std::optional<core::UsageEntry>& copy) {
        if (index == NO_ENTRY || !copy) {
            return;
        }
        core::UsageEntry& entry = m_entries[index];
        if (copy->output_tokens <= entry.output_tokens) {
            return;
        }
        note_undo(index);
        take_counts(entry, core::token_counts(*copy), copy->cost_usd);
    }

    // An entry of an earlier file is about to change: a failure of this file restores it.
    void note_undo(std::size_t index) {
        if (index < m_entries_mark) {
            const core::UsageEntry& entry = m_entries[index];
            m_undo.push_back(Undo{index, core::token_counts(entry), entry.cost_usd});
        }
    }

    void roll_back() {
        for (auto undo = m_undo.rbegin(); undo != m_undo.rend(); ++undo) {
            take_counts(m_entries[undo->index], undo->tokens, undo->cost);
        }
        for (const KeyHash& key : m_claimed) {
            *m_seen.find(key) = KeyTable::NO_KEY_ENTRY;
        }
        m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(m_entries_mark),
                        m_entries.end());
        m_times.resize(m_entries_mark);
        if (m_raw) {
            m_raw->erase(m_raw->begin() + static_cast<std::ptrdiff_t>(m_raw_mark), m_raw->end());
        }
    }

    std::vector<core::UsageEntry> m_entries;
    std::vector<std::int64_t> m_times;  // of each entry
    std::optional<std::vector<utils::Json>> m_raw;
    KeyTable m_seen;
    bool m_last_kept = false;
    // The file being merged.
    std::size_t m_entries_mark = 0;
    std::size_t m_raw_mark = 0;
    std::vector<Undo> m_undo;        // counts of earlier files' entries it replaced
    std::vector<KeyHash> m_claimed;  // the keys it registered with an entry
    std::size_t m_read = 0;
    std::size_t m_filtered = 0;
    std::size_t m_mapped = 0;
    std::size_t m_lines_seen = 0;
};

// ---- Scheduling -------------------------------------------------------------------------

struct Range {
    std::size_t file = 0;
    std::uint64_t begin = 0;
    std::optional<std::uint64_t> end;
    bool indexing = false;  // the range's lines go into the usage index
};

// The earliest modification time, in microseconds, of a file that a read with `cutoff` opens.
std::int64_t opened_from_us(const std::optional<utils::Instant>& cutoff) {
    return cutoff ? (*cutoff - OLD_FILE_MARGIN).utc_us : std::numeric_limits<std::int64_t>::min();
}

// Whether a file can be left unread because it was last written well before the cut-off.
//
// Claude Code stamps each line with the moment it writes it (UTC, from the clock that also
// sets the file's modification time), and appending the line moves the modification time to
// at least that moment. So every line of a file last modified before the cut-off carries a
// time before the cut-off, and the cut-off would drop each of them: such a file adds no
// entry, no raw line and no duplicate key, and reading it changes nothing. OLD_FILE_MARGIN
// (a day) absorbs a writer clock that runs ahead of the file system's and times written
// without an offset, which are read as UTC and so can lie up to 14 hours late.
// What skipping does change, knowingly: a skipped file that would fail (bad UTF-8, a line
// that is not an object) is no longer reported, and a line in it whose time cannot be read
// at all (so no cut-off applies to it) is not handed on as a raw line; Claude Code writes
// neither. A file whose modification time was set back by hand is not read either.
bool written_before(const std::optional<std::int64_t>& modified_ns, const utils::Instant& cutoff) {
    return modified_ns && *modified_ns / 1000 < opened_from_us(cutoff);
}

bool written_before(const LogFile& file, const utils::Instant& cutoff) {
    return written_before(file.modified_ns, cutoff);
}

// True when `file` only grew since `indexed` was taken: same file, longer, and the bytes
// before the old end still what they were.
bool only_grew(const LogFile& file, const IndexedFile& indexed) {
    const FileIdentity& now = *file.identity;
    const FileIdentity& then = indexed.identity;
    if (indexed.bad_kind != 0 || now.device != then.device || now.inode != then.inode ||
        now.size <= then.size) {
        return false;
    }
    return tail_fingerprint(file.path, then.size) == indexed.fingerprint;
}

// What a read with a usage index does with a file that is not left unread: take it from the
// index when it did not change, read only its new lines when it only grew, else read it
// again whole (and index it). Files without an identity are read as without an index.
FilePlan plan_file(const LogFile& file, const UsageIndex* index) {
    FilePlan plan;
    if (index == nullptr || !file.identity) {
        return plan;
    }
    plan.indexing = true;
    const IndexedFile* indexed = index->find(file.path.string());
    if (indexed == nullptr) {
        return plan;
    }
    if (indexed->identity == *file.identity && !indexed->racy) {
        plan.indexed = indexed;
        plan.indexed_bytes = indexed->records.size();
        plan.indexing = false;
    } else if (only_grew(file, *indexed)) {
        plan.indexed = indexed;
        plan.indexed_bytes = indexed->complete_bytes;
    }
    return plan;
}

bool left_unread(const LogFile& file, const Settings& settings) {
    return settings.cutoff && written_before(file, *settings.cutoff);
}

// Plans the files of a read in walk order.
class FilePlanner {
  public:
    FilePlanner(const Settings& settings, const UsageIndex* index)
        : m_settings(settings), m_index(index) {}

    FilePlan plan(const LogFile& file) {
        FilePlan plan;
        if (left_unread(file, m_settings)) {
            plan.skip = true;
        } else if (m_index != nullptr && m_planned.insert(file.path.string()).second) {
            plan = plan_file(file, m_index);
        }
        return plan;
    }

  private:
    const Settings& m_settings;
    const UsageIndex* m_index;
    // A file reached through two data directories is indexed through the first only.
    std::set<std::string> m_planned;
};

std::vector<FilePlan> plan_files(const std::vector<LogFile>& files, const Settings& settings,
                                 const UsageIndex* index) {
    FilePlanner planner(settings, index);
    std::vector<FilePlan> plans;
    plans.reserve(files.size());
    for (const LogFile& file : files) {
        plans.push_back(planner.plan(file));
    }
    return plans;
}

// Adds the ranges to read of file `f`: none when it is not read or taken from the index as it
// is, else its bytes after what the index holds, in pieces of at most `range_bytes`.
void add_ranges(const LogFile& file, std::size_t f, const FilePlan& plan, const Settings& settings,
                std::vector<Range>& ranges) {
    if (plan.skip || (plan.indexed && !plan.indexing)) {
        return;
    }
    const std::uint64_t size = file.size.value_or(0);
    std::uint64_t begin = plan.indexed ? plan.indexed->complete_end : 0;
    const std::uint64_t step = std::max<std::uint64_t>(settings.range_bytes, 1);
    while (begin + step < size) {
        ranges.push_back(Range{f, begin, begin + step, plan.indexing});
        begin += step;
    }
    ranges.push_back(Range{f, begin, std::nullopt, plan.indexing});
}

// The ranges to read of each file, from `first_range[f]` to `first_range[f + 1]`.
std::vector<Range> plan_ranges(const std::vector<LogFile>& files, const Settings& settings,
                               const std::vector<FilePlan>& plans,
                               std::vector<std::size_t>& first_range) {
    std::vector<Range> ranges;
    first_range.assign(files.size() + 1, 0);
    for (std::size_t i = 0; i < files.size(); ++i) {
        first_range[i] = ranges.size();
        add_ranges(files[i], i, plans[i], settings, ranges);
    }
    first_range[files.size()] = ranges.size();
    return ranges;
}

// Takes files from the usage index and puts what was read into it, on the merging thread.
class IndexKeeper {
  public:
    // `read_start`: the wall clock before the files were looked at.
    IndexKeeper(UsageIndex& index, const Settings& settings, std::int64_t read_start_ns)
        : m_index(index), m_parser(settings, true), m_read_start_ns(read_start_ns) {}
    // The end of the read: the pages its last replays touched are given back.
    ~IndexKeeper() { release_pages(); }
    IndexKeeper(const IndexKeeper&) = delete;
    IndexKeeper& operator=(const IndexKeeper&) = delete;

    RangeResult replay(const LogFile& file, const FilePlan& plan) {
        return m_parser.replay(file, *plan.indexed, plan.indexed_bytes);
    }
    // What prices and describes replayed lines.
    RangeParser& mapper() { return m_parser; }

    // A file's indexed records were replayed: after every RELEASE_FILES of them, the pages
    // of the index file that replays touched are given back.
    void replayed() {
        if (++m_replayed_files >= RELEASE_FILES) {
            release_pages();
        }
    }

    // After RELEASE_FILES replays, and at the end of the read.
    void release_pages() {
        if (m_replayed_files != 0) {
            m_index.release_loaded_pages();
            m_replayed_files = 0;
        }
    }

    // A file starts: what the plan keeps of its indexed records, when it adds to them (a file
    // taken from the index as it is stays as it is: its records are not copied).
    void begin_file(const FilePlan& plan) {
        m_file = IndexedFile{};
        m_usable = plan.indexing;
        m_lines = 0;
        if (plan.indexed && plan.indexing) {
            const IndexedFile& old = *plan.indexed;
            m_file.records = old.records;
            m_file.records.own_prefix(plan.indexed_bytes);
            m_file.entries = old.entries;
            m_file.complete_bytes = plan.indexed_bytes;
            m_file.complete_lines = old.complete_lines;
            m_file.complete_end = old.complete_end;
            m_lines = old.complete_lines;
        }
    }

    // A range of the file was read (before it is merged).
    void add_range(RangeResult& range) {
        if (!m_usable) {
            return;
        }
        if (range.failure || !range.piece) {
            m_usable = false;  // could not be read: read again next time
            return;
        }
        RangeResult::IndexPiece& piece = *range.piece;
        const std::size_t before = m_file.records.size();
        m_file.records.own_prefix(before) += piece.records;
        m_file.entries += piece.entries;
        if (piece.complete_end) {
            m_file.complete_bytes = before + piece.complete_bytes;
            m_file.complete_lines = m_lines + piece.complete_lines;
            m_file.complete_end = *piece.complete_end;
        }
        if (range.bad_line != RangeResult::BadLine::none) {
            m_file.bad_kind = range.bad_line == RangeResult::BadLine::invalid_utf8 ? 1 : 2;
            m_file.bad_line = m_lines + range.bad_line_number;
        }
        if (piece.end) {
            m_end = *piece.end;
        }
        m_lines += range.lines_seen;
        m_file.lines = m_lines;
    }

    // The file is done: its entry is replaced, or dropped when the file changed while it
    // was read (the next read takes it whole again).
    void end_file(const LogFile& file, const FilePlan& plan) {
        if (!plan.indexing) {
            return;
        }
        const std::string path = file.path.string();
        const std::optional<FileIdentity> after = identity_of(file.path);
        const bool ends_right = m_file.bad_kind != 0 || m_end == file.identity->size ||
                                (m_end == 0 && file.identity->size == 0);
        std::optional<std::uint64_t> fingerprint;
        if (m_usable && after == file.identity && ends_right) {
            fingerprint = tail_fingerprint(file.path, file.identity->size);
        }
        if (!fingerprint) {
            m_index.erase(path);
            return;
        }
        m_file.identity = *file.identity;
        m_file.fingerprint = *fingerprint;
        m_file.racy = m_file.identity.changed_ns >= m_read_start_ns - m_index.racy_window().count();
        m_index.put(path, std::move(m_file));
    }

    // Where the next file's ranges end; set by add_range.
    void set_start(std::uint64_t start) { m_end = start; }

  private:
    UsageIndex& m_index;
    RangeParser m_parser;
    IndexedFile m_file;
    bool m_usable = false;
    std::uint64_t m_lines = 0;
    std::uint64_t m_end = 0;
    std::int64_t m_read_start_ns = 0;
    std::size_t m_replayed_files = 0;  // since the last release of the index's pages
};

// The input bytes of a range of `file`.
std::uint64_t bytes_of(const LogFile& file, const Range& range) {
    return range.end.value_or(std::max(file.size.value_or(0), range.begin)) - range.begin;
}

// The input bytes of the planned ranges.
std::uint64_t bytes_in(const std::vector<LogFile>& files, const std::vector<Range>& ranges) {
    std::uint64_t total = 0;
    for (const Range& range : ranges) {
        total += bytes_of(files[range.file], range);
    }
    return total;
}

// Counts what the merge has taken in and tells the caller once per range (a file, or a part
// of a large one), so a slow read can show how far it is; nothing is counted per line.
class ProgressCounter {
  public:
    ProgressCounter(utils::ProgressFunction report, const std::vector<LogFile>& files,
                    const std::vector<Range>& ranges, const std::vector<std::size_t>& first_range)
        : m_report(std::move(report)), m_files(files), m_ranges(ranges) {
        for (std::size_t f = 0; f < files.size(); ++f) {
            m_progress.files_total += first_range[f] == first_range[f + 1] ? 0 : 1;
        }
        m_progress.bytes_total = bytes_in(files, ranges);
        tell();
    }
    void range_done(std::size_t range) {
        const Range& done = m_ranges[range];
        m_progress.bytes_done += bytes_of(m_files[done.file], done);
        tell();
    }
    void file_done() {
        ++m_progress.files_done;
        tell();
    }
    // Also the ranges of files that failed part-way count as done.
    void finish() {
        m_progress.files_done = m_progress.files_total;
        m_progress.bytes_done = m_progress.bytes_total;
        tell();
    }

  private:
    void tell() const {
        if (m_report) {
            m_report(m_progress);
        }
    }

    utils::ProgressFunction m_report;
    const std::vector<LogFile>& m_files;
    const std::vector<Range>& m_ranges;
    utils::Progress m_progress;
};

// The merge of a whole-history read into a HistoryBuilder: the ranges read are taken as the
// Merger takes them, and records from the usage index go to the builder as they are decoded,
// without an entry made of each.
class HistorySink {
  public:
    explicit HistorySink(HistoryBuilder& builder) : m_builder(builder) {}

    // See Merger::reserve; the table of keys is made for the indexed lines.
    void reserve(std::uint64_t bytes_to_read, std::uint64_t indexed_entries) {
        m_builder.reserve(entry_room(bytes_to_read, indexed_entries),
                          static_cast<std::size_t>(
                              std::min<std::uint64_t>(indexed_entries, MAX_RESERVED_ENTRIES)));
    }

    void begin_file(std::size_t /*position*/, const FilePlan& /*plan*/) {
        m_builder.begin_file();
        m_lines_seen = 0;
    }

    bool merge_range(const LogFile& file, RangeResult& range) {
        const std::size_t first_line = m_lines_seen;
        m_lines_seen += range.lines_seen;
        for (const LineRecord& record : range.records) {
            m_builder.add(record.has_key() ? std::optional(range.key_of(record)) : std::nullopt,
                          record.entry ? &*record.entry : nullptr);
        }
        note_bad_line(range, first_line);
        return survives(file, range.failure);
    }

    // The file's records in the index (see RangeParser::replay), less those before the
    // cut-off, which a range read leaves out as it parses.
    bool merge_indexed(const LogFile& file, const FilePlan& plan, RangeParser& mapper) {
        const Settings& settings = mapper.settings();
        RangeResult status;
        replay_lines(*plan.indexed, plan.indexed_bytes, status, [&](const IndexedLine& line) {
            if (!settings.cuts(line.time)) {
                m_builder.add(line);
            }
        });
        m_lines_seen = status.lines_seen;
        note_bad_line(status, 0);
        return survives(file, status.failure);
    }

    void end_file(const LogFile& /*file*/) const {}

  private:
    bool survives(const LogFile& file, const std::exception_ptr& failure) {
        if (!failure) {
            return true;
        }
        m_builder.roll_back_file();
        report_failure(file, failure);
        return false;
    }

    HistoryBuilder& m_builder;
    std::size_t m_lines_seen = 0;
};

// The files of a read and how each comes in.
struct ReadPlan {
    const std::vector<LogFile>& files;
    const std::vector<Range>& ranges;
    const std::vector<std::size_t>& first_range;
    const std::vector<FilePlan>& file_plans;
    IndexKeeper* keeper = nullptr;  // a read that keeps a usage index
};

// The ranges `from` to `to` of a read's ranges: those of one file.
struct FileRanges {
    const std::vector<Range>& ranges;
    std::size_t from = 0;
    std::size_t to = 0;
};

// Merges file `f`: its records from the usage index, then its ranges (`next_range(r)` hands
// over range r; `skip(from, to)` is told which ranges of a failed file are no longer needed).
// `Sink` takes the ranges in: a Merger, a history's sink, or a memo's sink.
template <class Sink, class NextRange>
void merge_file(const LogFile& file, std::size_t f, const FilePlan& file_plan,
                const FileRanges& own, IndexKeeper* keeper, Sink& merger, ProgressCounter* progress,
                NextRange&& next_range, const std::function<void(std::size_t, std::size_t)>& skip) {
    const bool reads = own.from != own.to;
    if (!reads && !file_plan.indexed) {
        return;  // left unread
    }
    merger.begin_file(f, file_plan);
    bool failed = false;
    if (keeper) {
        keeper->begin_file(file_plan);
        if (reads) {
            keeper->set_start(own.ranges[own.from].begin);
        }
    }
    if (file_plan.indexed && file_plan.replay) {
        bool merged = false;
        if constexpr (requires { merger.merge_indexed(file, file_plan, keeper->mapper()); }) {
            merged = merger.merge_indexed(file, file_plan, keeper->mapper());
        } else {
            RangeResult result = keeper->replay(file, file_plan);
            merged = merger.merge_range(file, result);
        }
        keeper->replayed();
        if (!merged) {
            failed = true;
            skip(own.from, own.to);
        }
    }
    for (std::size_t r = own.from; !failed && r < own.to; ++r) {
        RangeResult result = next_range(r);
        if (keeper) {
            keeper->add_range(result);
        }
        if (!merger.merge_range(file, result)) {
            failed = true;
            skip(r + 1, own.to);
            break;
        }
        if (progress) {
            progress->range_done(r);
        }
    }
    if (!failed) {
        merger.end_file(file);
    }
    if (keeper) {
        keeper->end_file(file, file_plan);
    }
    if (reads && progress) {
        progress->file_done();
    }
}

// Merges the files in walk order, range by range (see merge_file).
template <class Sink, class NextRange>
void merge_in_order(const ReadPlan& plan, Sink& merger, ProgressCounter& progress,
                    NextRange&& next_range,
                    const std::function<void(std::size_t, std::size_t)>& skip) {
    for (std::size_t f = 0; f < plan.files.size(); ++f) {
        const FileRanges own{plan.ranges, plan.first_range[f], plan.first_range[f + 1]};
        merge_file(plan.files[f], f, plan.file_plans[f], own, plan.keeper, merger, &progress,
                   next_range, skip);
    }
    progress.finish();
}

template <class Sink>
void read_sequentially(const ReadPlan& plan, RangeParser& parser, Sink& merger,
                       ProgressCounter& progress) {
    merge_in_order(
        plan, merger, progress,
        [&](std::size_t r) {
            const Range& range = plan.ranges[r];
            return parser.parse(plan.files[range.file], range.begin, range.end, range.indexing);
        },
        [](std::size_t, std::size_t) {});
}

// Threads parse ranges in any order, a few ahead of the merge; the calling thread merges them
// in walk order, so the result is the same as one pass over the files.
class ParallelRead {
  public:
    ParallelRead(const std::vector<LogFile>& files, const std::vector<Range>& ranges,
                 const std::vector<std::size_t>& first_range, const Settings& settings)
        : m_files(files),
          m_ranges(ranges),
          m_first_range(first_range),
          m_settings(settings),
          m_results(ranges.size()),
          m_state(ranges.size(), State::waiting),
          m_bytes_before(ranges.size() + 1, 0) {
        for (std::size_t r = 0; r < ranges.size(); ++r) {
            m_bytes_before[r + 1] = m_bytes_before[r] + bytes_of(files[ranges[r].file], ranges[r]);
        }
    }

    template <class Sink>
    void run(const ReadPlan& plan, unsigned threads, Sink& merger, ProgressCounter& progress) {
        std::vector<std::jthread> workers;
        const auto stop_all = [&] {
            {
                std::lock_guard lock(m_mutex);
                m_stop = true;
            }
            m_work.notify_all();
        };
        try {
            for (unsigned i = 0; i < threads; ++i) {
                workers.emplace_back([this] { work(); });
            }
            merge_in_order(
                plan, merger, progress, [this](std::size_t r) { return take(r); },
                [this](std::size_t from, std::size_t to) { skip(from, to); });
        } catch (...) {
            stop_all();
            throw;
        }
        stop_all();
    }

  private:
    enum class State { waiting, parsing, done, skipped };

    void work() {
        RangeParser parser(m_settings);
        while (true) {
            std::size_t range = 0;
            {
                std::unique_lock lock(m_mutex);
                m_work.wait(lock, [&] { return m_stop || startable(); });
                if (m_stop) {
                    return;
                }
                range = m_next++;
                m_state[range] = State::parsing;
            }
            const Range& r = m_ranges[range];
            RangeResult result = parser.parse(m_files[r.file], r.begin, r.end, r.indexing);
            {
                std::lock_guard lock(m_mutex);
                if (m_state[range] == State::parsing) {
                    m_results[range] = std::move(result);
                    m_state[range] = State::done;
                }
            }
            m_finished.notify_all();
        }
    }

    // The next range may start when the input between the range being merged and it is
    // less than LOOKAHEAD_BYTES; the range right after the merged one may always start.
    bool startable() {
        while (m_next < m_ranges.size() && m_state[m_next] == State::skipped) {
            ++m_next;
        }
        return m_next < m_ranges.size() &&
               (m_next <= m_merging + 1 ||
                m_bytes_before[m_next] - m_bytes_before[m_merging] < LOOKAHEAD_BYTES);
    }

    RangeResult take(std::size_t range) {
        std::unique_lock lock(m_mutex);
        m_merging = range;
        m_work.notify_all();
        m_finished.wait(lock, [&] { return m_state[range] == State::done; });
        RangeResult result = std::move(m_results[range]);
        m_results[range] = RangeResult{};
        return result;
    }

    // Ranges of a failed file after the failure are not needed.
    void skip(std::size_t from, std::size_t to) {
        std::lock_guard lock(m_mutex);
        for (std::size_t r = from; r < to; ++r) {
            m_state[r] = State::skipped;
            m_results[r] = RangeResult{};
        }
    }

    const std::vector<LogFile>& m_files;
    const std::vector<Range>& m_ranges;
    const std::vector<std::size_t>& m_first_range;
    const Settings& m_settings;
    std::vector<RangeResult> m_results;
    std::vector<State> m_state;
    std::vector<std::uint64_t> m_bytes_before;  // input bytes of the ranges before each
    std::mutex m_mutex;
    std::condition_variable m_work;
    std::condition_variable m_finished;
    std::size_t m_next = 0;
    std::size_t m_merging = 0;
    bool m_stop = false;
};

// Reads the planned ranges into `sink`, in parallel when there is more than one.
template <class Sink>
void read_ranges(const ReadPlan& plan, const Settings& settings, unsigned threads, Sink& sink,
                 ProgressCounter& progress) {
    threads = threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency());
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, plan.ranges.size()));
    // Debug messages come in reading order only from one thread.
    if (threads <= 1 || settings.debug) {
        RangeParser parser(settings, plan.ranges.empty());
        read_sequentially(plan, parser, sink, progress);
    } else {
        ParallelRead(plan.files, plan.ranges, plan.first_range, settings)
            .run(plan, threads, sink, progress);
    }
}

// Sorts by time (`times`: each entry's utils::Instant::utc_us), stably, moving each entry
// once (a sort of the entries themselves would need a second copy of them all).
void sort_by_time(std::vector<core::UsageEntry>& entries, const std::vector<std::int64_t>& times) {
    // The times beside their positions: the sort compares neighbours in memory, not entries
    // scattered over the vector, and the position breaks ties as a stable sort would.
    std::vector<std::pair<std::int64_t, std::size_t>> keys(entries.size());
    bool sorted = true;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        keys[i] = {times[i], i};
        sorted = sorted && (i == 0 || keys[i - 1].first <= keys[i].first);
    }
    if (sorted) {
        return;
    }
    std::sort(keys.begin(), keys.end());
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        order[i] = keys[i].second;
    }
    keys = {};
    // Apply the permutation cycle by cycle: position i receives entries[order[i]].
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (order[i] == i) {
            continue;
        }
        core::UsageEntry held = std::move(entries[i]);
        std::size_t at = i;
        while (order[at] != i) {
            const std::size_t from = order[at];
            entries[at] = std::move(entries[from]);
            order[at] = at;
            at = from;
        }
        entries[at] = std::move(held);
        order[at] = at;
    }
}

// Hands the log files below `directories` to `out`; `listed` (when given) receives the
// directories where a change to them shows (see TreeWalker).
template <class Out>
void walk_directories(const std::vector<fs::path>& directories, bool with_identity, Out& out,
                      std::vector<fs::path>* listed = nullptr) {
    for (std::size_t d = 0; d < directories.size(); ++d) {
        std::error_code error;
        if (!fs::exists(directories[d], error)) {
            log().warning("Data path does not exist: " + directories[d].string());
            continue;
        }
        TreeWalker(d, with_identity, listed).walk(directories[d], out);
    }
}

std::vector<LogFile> discover_files(const std::vector<fs::path>& directories, bool with_identity,
                                    std::vector<fs::path>* listed = nullptr) {
    std::vector<LogFile> files;
    walk_directories(directories, with_identity, files, listed);
    return files;
}

// The walk of a read's directories on a thread of its own, handing over each file as it is
// found: a read merges the files it need not parse while the rest of the tree is walked (the
// walk of thousands of files costs as much as their replay from the usage index).
class WalkFeed {
  public:
    // Throws std::system_error when no thread can be had.
    // `listed` (when given) receives the directories where a change shows, once finished.
    WalkFeed(const std::vector<fs::path>& directories, bool with_identity,
             std::vector<fs::path>* listed)
        : m_thread([this, &directories, with_identity, listed] {
              walk(directories, with_identity, listed);
          }) {}

    // File `i` of the walk once it is found (it stays where it is); nullptr when the walk
    // ended with fewer files.
    const LogFile* wait_for(std::size_t i) {
        std::unique_lock lock(m_mutex);
        if (i >= m_files.size() && !m_done) {
            // Caught up with the walk: wait for a batch of files, not for each one (every
            // wait and wake-up costs two system calls).
            m_wanted = i + BATCH;
            m_found.wait(lock, [&] { return m_files.size() >= m_wanted || m_done; });
        }
        return i < m_files.size() ? &m_files[i] : nullptr;
    }

    // Every file found, once the walk is done; an error of the walk is thrown here.
    std::vector<LogFile> finish() {
        m_thread.join();
        if (m_error) {
            std::rethrow_exception(m_error);
        }
        return {std::make_move_iterator(m_files.begin()), std::make_move_iterator(m_files.end())};
    }

    // For TreeWalker.
    void push_back(LogFile&& file) {
        bool wanted = false;
        {
            const std::lock_guard lock(m_mutex);
            m_files.push_back(std::move(file));
            wanted = m_files.size() == m_wanted;
        }
        if (wanted) {
            m_found.notify_one();
        }
    }

  private:
    static constexpr std::size_t BATCH = 64;

    void walk(const std::vector<fs::path>& directories, bool with_identity,
              std::vector<fs::path>* listed) {
        try {
            walk_directories(directories, with_identity, *this, listed);
        } catch (...) {
            m_error = std::current_exception();
        }
        {
            const std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_found.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_found;
    std::deque<LogFile> m_files;  // a deque: a file handed over stays in place as others come
    std::size_t m_wanted = 0;     // the files a waiting reader waits for
    bool m_done = false;
    std::exception_ptr m_error;
    std::jthread m_thread;  // last: it starts once the members it uses exist
};

// Files of the index below the read's directories that the walk did not find are gone.
void forget_unseen_files(UsageIndex& index, const std::vector<fs::path>& directories,
                         const std::vector<LogFile>& files) {
    for (std::size_t d = 0; d < directories.size(); ++d) {
        std::vector<std::string> seen;
        for (const LogFile& file : files) {
            if (file.source == d) {
                seen.push_back(file.path.string());
            }
        }
        index.drop_unseen_below(directories[d], seen);
    }
}

}  // namespace

// ---- The memo of a window read ----------------------------------------------------------

namespace {

constexpr std::uint32_t NO_KEY = std::numeric_limits<std::uint32_t>::max();

// What few lines have: the ids (only when the read keeps them) and a raw line.
struct MemoExtra {
    std::string message_id;
    std::string request_id;
    std::optional<utils::Json> raw;
};

// A line as a memo keeps it: after the cut-off of the read that took it in, before the
// duplicate test. Only lines with an entry or a raw line matter to a later read. A window
// of a busy week holds a hundred thousand of them, so the entry is kept compact: texts
// shared, the source by its number, the rare parts apart.
struct MemoLine {
    utils::Instant time;  // the entry's timestamp
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t cache_creation_tokens = 0;
    std::int64_t cache_read_tokens = 0;
    double cost_usd = 0.0;
    utils::SharedText model;
    utils::SharedText project;
    std::unique_ptr<MemoExtra> extra;
    std::uint32_t key = NO_KEY;  // in the memo's key table
    std::uint16_t source = 0;    // in the read's sources
    bool has_time = false;
    bool has_entry = false;

    const utils::Json* raw() const { return extra && extra->raw ? &*extra->raw : nullptr; }
    bool before(const std::optional<utils::Instant>& cutoff) const {
        return cutoff && has_time && time < *cutoff;
    }
    // The entry of this line, with the counts and cost of `longest` (a copy of it).
    core::UsageEntry entry(const MemoLine& longest, const Settings& settings) const {
        core::UsageEntry out;
        out.timestamp = time;
        out.input_tokens = longest.input_tokens;
        out.output_tokens = longest.output_tokens;
        out.cache_creation_tokens = longest.cache_creation_tokens;
        out.cache_read_tokens = longest.cache_read_tokens;
        out.cost_usd = longest.cost_usd;
        out.model = model;
        out.project = project;
        out.source = settings.sources[source];
        if (extra) {
            out.message_id = extra->message_id;
            out.request_id = extra->request_id;
        }
        return out;
    }
};

struct MemoFile {
    FileIdentity identity;
    std::optional<std::int64_t> modified_ns;  // as the walk saw it (see written_before)
    // Changed so shortly before it was read that the same identity may hide other bytes
    // (see IndexedFile::racy).
    bool racy = false;
    std::optional<utils::Instant> cutoff;  // every line at or after it is kept
    bool failed = false;  // a line made the file unusable: its lines only claim their keys
    std::vector<MemoLine> lines;
    std::optional<utils::Instant> earliest;  // the earliest time of its lines
};

void take_earlier(const MemoLine& line, std::optional<utils::Instant>& earliest) {
    if (line.has_time && (!earliest || line.time < *earliest)) {
        earliest = line.time;
    }
}

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>{}(text);
    }
};

}  // namespace

struct ReadMemo::State {
    std::string signature;  // the settings its lines depend on
    Settings settings;      // of the last read
    // Reads after the first take in a few new lines each: one parser for all of them, which
    // sizes its buffers for the longest line it meets.
    std::unique_ptr<RangeParser> parser;
    std::unordered_map<std::string, MemoFile> files;  // by path and data directory
    std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> keys;
    std::size_t keyed_lines = 0;  // lines with a key, for when to start afresh

    // The last window: whether the walk found files, the files read in reading order, its
    // cut-off, the earliest time of a line it took (a later cut-off up to there takes the same
    // lines) and its number.
    bool found_files = false;
    std::vector<const MemoFile*> window;
    std::optional<utils::Instant> window_cutoff;
    std::optional<utils::Instant> earliest_taken;
    std::uint64_t window_number = 0;          // 0: none yet
    std::vector<std::uint32_t> window_lines;  // the last window's lines, by key
    // Of each file of the last window, what a refresh asks first, side by side: a dashboard
    // that sleeps between refreshes finds little of its memory in the caches, and the files
    // lie apart.
    std::vector<std::optional<std::int64_t>> window_modified;
    std::vector<std::optional<utils::Instant>> window_earliest;
    ChangeWatcher watcher;  // over the directories of the last walk
};

ReadMemo::ReadMemo() = default;
ReadMemo::~ReadMemo() = default;

namespace {

std::string memo_signature(const Settings& settings) {
    std::string signature = std::to_string(static_cast<int>(settings.mode));
    signature += settings.include_raw ? " raw" : " -";
    signature += settings.keep_ids ? " ids" : " -";
    for (const core::UsageSource& source : settings.sources) {
        signature += '\n' + source.to_json().dump();
    }
    return signature;
}

// Each file's name in the memo: its data directory and path (a file reached through two
// directories is read twice, with two sources).
std::vector<std::string> memo_names(const std::vector<LogFile>& files) {
    std::vector<std::string> names;
    names.reserve(files.size());
    for (const LogFile& file : files) {
        names.push_back(std::to_string(file.source) + ':' + file.path.string());
    }
    return names;
}

// Whether a file kept with `kept_from` holds every line a read cut at `cutoff` takes.
bool covers(const std::optional<utils::Instant>& kept_from,
            const std::optional<utils::Instant>& cutoff) {
    return !kept_from || (cutoff && !(*cutoff < *kept_from));
}

// How the memo takes each file in: not at all when it holds the file as it is, only the
// appended lines when the file only grew since, else whole (through the usage index's plan).
void plan_memo_files(const ReadMemo::State& memo, const std::vector<LogFile>& files,
                     const std::vector<std::string>& names, const Settings& settings,
                     std::vector<FilePlan>& plans) {
    for (std::size_t f = 0; f < files.size(); ++f) {
        FilePlan& plan = plans[f];
        const auto kept = memo.files.find(names[f]);
        if (plan.skip || kept == memo.files.end() || kept->second.racy ||
            !covers(kept->second.cutoff, settings.cutoff) || !files[f].identity) {
            continue;
        }
        const MemoFile& file = kept->second;
        if (file.identity == *files[f].identity) {
            plan = FilePlan{};
            plan.skip = true;
        } else if (plan.indexed != nullptr && plan.indexing &&
                   plan.indexed->identity == file.identity &&
                   plan.indexed_bytes == plan.indexed->records.size()) {
            plan.replay = false;  // the memo holds the lines before the new ones
        }
    }
}

std::size_t keyed_lines(const MemoFile& file) {
    return static_cast<std::size_t>(std::count_if(
        file.lines.begin(), file.lines.end(), [](const MemoLine& l) { return l.key != NO_KEY; }));
}

// What a read took into the memo's files: whole files, or new lines of files it held.
struct MemoChange {
    bool whole = false;  // a file was taken in whole, or dropped out
    // Files that got new lines, each with its lines before them.
    std::vector<std::pair<const MemoFile*, std::size_t>> grown;
    std::size_t keys_before = 0;  // keys of the memo before the read: later ones are new

    bool any() const { return whole || !grown.empty(); }
};

// Takes the ranges of a read into the memo, file by file.
class MemoSink {
  public:
    MemoSink(ReadMemo::State& memo, const std::vector<LogFile>& files,
             const std::vector<std::string>& names, const std::optional<utils::Instant>& cutoff,
             std::int64_t racy_from_ns)
        : m_memo(memo),
          m_files(files),
          m_names(names),
          m_cutoff(cutoff),
          m_racy_from_ns(racy_from_ns) {
        m_change.keys_before = memo.keys.size();
    }

    void begin_file(std::size_t position, const FilePlan& plan) {
        m_file = &m_memo.files[m_names[position]];
        m_lines_seen = 0;
        if (plan.replay) {
            m_memo.keyed_lines -= keyed_lines(*m_file);
            *m_file = MemoFile{};
            m_change.whole = true;
        } else {
            m_lines_seen = plan.indexed->complete_lines;
            m_change.grown.emplace_back(m_file, m_file->lines.size());
        }
        m_file->identity = m_files[position].identity.value_or(FileIdentity{});
        m_file->modified_ns = m_files[position].modified_ns;
        m_source = m_files[position].source;
        m_file->racy = m_file->identity.changed_ns >= m_racy_from_ns;
        m_file->cutoff = m_cutoff;
    }

    bool merge_range(const LogFile& file, RangeResult& range) {
        const std::size_t first_line = m_lines_seen;
        m_lines_seen += range.lines_seen;
        for (LineRecord& record : range.records) {
            take(record, range);
        }
        note_bad_line(range, first_line);
        if (range.failure) {
            m_file->failed = true;
            report_failure(file, range.failure);
            return false;
        }
        return true;
    }

    void end_file(const LogFile& /*file*/) {
        // Lines of a file are kept for as long as it stays in the window: without the room
        // they grew into (a file taken whole may hold up to twice its lines' memory).
        std::vector<MemoLine>& lines = m_file->lines;
        if (lines.capacity() - lines.size() > lines.size() / 4) {
            lines.shrink_to_fit();
        }
    }

    const MemoChange& change() const { return m_change; }

  private:
    void take(LineRecord& record, const RangeResult& range) {
        if (!record.entry && !record.raw) {
            return;
        }
        MemoLine& line = m_file->lines.emplace_back();
        line.has_time = record.time.has_value();
        line.time = record.time.value_or(utils::Instant{});
        line.source = static_cast<std::uint16_t>(m_source);
        if (record.has_key()) {
            const std::string_view key = range.key_of(record);
            auto found = m_memo.keys.find(key);
            if (found == m_memo.keys.end()) {
                found =
                    m_memo.keys
                        .emplace(std::string(key), static_cast<std::uint32_t>(m_memo.keys.size()))
                        .first;
            }
            line.key = found->second;
            ++m_memo.keyed_lines;
        }
        if (core::UsageEntry* entry = record.entry ? &*record.entry : nullptr) {
            line.has_entry = true;
            line.time = entry->timestamp;
            line.input_tokens = entry->input_tokens;
            line.output_tokens = entry->output_tokens;
            line.cache_creation_tokens = entry->cache_creation_tokens;
            line.cache_read_tokens = entry->cache_read_tokens;
            line.cost_usd = entry->cost_usd;
            line.model = std::move(entry->model);
            line.project = std::move(entry->project);
            if (!entry->message_id.empty() || !entry->request_id.empty()) {
                line.extra = std::make_unique<MemoExtra>();
                line.extra->message_id = std::move(entry->message_id);
                line.extra->request_id = std::move(entry->request_id);
            }
        }
        if (record.raw) {
            if (!line.extra) {
                line.extra = std::make_unique<MemoExtra>();
            }
            line.extra->raw = std::move(record.raw);
        }
        take_earlier(line, m_file->earliest);
    }

    ReadMemo::State& m_memo;
    const std::vector<LogFile>& m_files;
    const std::vector<std::string>& m_names;
    std::optional<utils::Instant> m_cutoff;
    std::int64_t m_racy_from_ns;
    MemoFile* m_file = nullptr;
    std::size_t m_source = 0;
    std::size_t m_lines_seen = 0;
    MemoChange m_change;
};

// The duplicate test and the counts of the longest copy as the Merger applies them, over
// memo lines taken in reading order.
class MemoClaims {
  public:
    explicit MemoClaims(std::size_t keys) : m_claims(keys, UNCLAIMED) {}

    // Takes the next line; true when it is kept: not a copy, and of a file that did not fail.
    bool take(const MemoFile& file, const MemoLine& line) {
        if (line.key != NO_KEY) {
            std::uint32_t& claim = m_claims[line.key];
            if (claim != UNCLAIMED) {
                if (claim != DEAD && !file.failed && line.has_entry &&
                    line.output_tokens > m_kept[claim].longest->output_tokens) {
                    m_kept[claim].longest = &line;
                }
                return false;
            }
            if (line.has_entry) {
                claim = file.failed ? DEAD : static_cast<std::uint32_t>(m_kept.size());
            }
        }
        if (file.failed) {
            return false;
        }
        if (line.has_entry) {
            m_kept.push_back({&line, &line});
        }
        return true;
    }

    // The entries of the kept lines, in time order (stable).
    std::vector<core::UsageEntry> entries(const Settings& settings) const {
        // Copied in time order, rather than copied and then sorted.
        std::vector<std::pair<std::int64_t, std::uint32_t>> order(m_kept.size());
        for (std::uint32_t i = 0; i < m_kept.size(); ++i) {
            order[i] = {m_kept[i].first->time.utc_us, i};
        }
        std::sort(order.begin(), order.end());
        std::vector<core::UsageEntry> entries;
        entries.reserve(m_kept.size());
        for (const auto& [time, i] : order) {
            entries.push_back(m_kept[i].first->entry(*m_kept[i].longest, settings));
        }
        return entries;
    }

  private:
    static constexpr std::uint32_t UNCLAIMED = NO_KEY;
    static constexpr std::uint32_t DEAD = NO_KEY - 1;  // claimed by a file that failed
    struct Kept {
        const MemoLine* first;
        const MemoLine* longest;
    };
    std::vector<std::uint32_t> m_claims;
    std::vector<Kept> m_kept;
};

// What a whole read with `cutoff` gives from the memo's files, in reading order (null for
// files left unread): raw lines of lines that are not copies.
// `earliest` receives the earliest time of a line that passed the cut-off, `key_lines` how
// many lines of each key did.
LoadResult memo_window(const ReadMemo::State& memo, const std::vector<const MemoFile*>& files,
                       const std::optional<utils::Instant>& cutoff, bool want_raw,
                       std::optional<utils::Instant>& earliest,
                       std::vector<std::uint32_t>& key_lines) {
    MemoClaims claims(memo.keys.size());
    std::vector<const utils::Json*> raw;
    earliest.reset();
    key_lines.assign(memo.keys.size(), 0);
    for (const MemoFile* file : files) {
        for (const MemoLine& line : file->lines) {
            if (line.before(cutoff)) {
                continue;
            }
            take_earlier(line, earliest);
            if (line.key != NO_KEY) {
                ++key_lines[line.key];
            }
            const utils::Json* line_raw = line.raw();
            if (claims.take(*file, line) && line_raw != nullptr) {
                raw.push_back(line_raw);
            }
        }
    }
    LoadResult result;
    result.entries = claims.entries(memo.settings);
    if (want_raw) {
        auto& lines = result.raw_lines.emplace();
        lines.reserve(raw.size());
        for (const utils::Json* line : raw) {
            lines.push_back(*line);
        }
    }
    return result;
}

// A memo holding many more keys than its lines use starts afresh (the keys of lines that
// dropped out of the window are never removed one by one).
constexpr std::size_t MEMO_SPARE_KEYS = 1 << 16;

// Whether a read with `cutoff` comes no earlier than the last window's (a read without a
// cut-off only after one without).
bool not_earlier(const ReadMemo::State& memo, const std::optional<utils::Instant>& cutoff) {
    return cutoff ? memo.window_cutoff && !(*cutoff < *memo.window_cutoff) : !memo.window_cutoff;
}

// Whether a read with `cutoff` over `files` takes exactly the lines the last window took.
bool same_window(const ReadMemo::State& memo, const std::vector<const MemoFile*>& files,
                 const std::optional<utils::Instant>& cutoff) {
    return memo.window_number != 0 && files == memo.window && not_earlier(memo, cutoff) &&
           (!cutoff || !memo.earliest_taken || !(*memo.earliest_taken < *cutoff));
}

// The lines of `file` the last window could hold: those before the new lines of `change`.
std::span<const MemoLine> lines_before(const MemoFile& file, const MemoChange& change) {
    for (const auto& [grown, lines] : change.grown) {
        if (grown == &file) {
            return std::span<const MemoLine>(file.lines).first(lines);
        }
    }
    return file.lines;
}

// The lines of the last window that a later cut-off leaves out: the files they lie in (in
// reading order) and how many of each response's lines leave.
struct LeavingLines {
    std::vector<const MemoFile*> files;
    std::unordered_map<std::uint32_t, std::uint32_t> by_key;
};

// Finds the lines of `files` (those before `change`) that the last window took and `cutoff`
// leaves out, looking only at files with lines earlier than `cutoff`. False when one of them
// has a raw part or lies in a failed file. `earliest` receives the earliest time of the
// lines that stay.
bool find_leaving(const ReadMemo::State& memo, const std::vector<const MemoFile*>& files,
                  const utils::Instant& cutoff, const MemoChange& change,
                  std::optional<utils::Instant>& earliest, LeavingLines& leaving) {
    earliest.reset();
    for (std::size_t f = 0; f < files.size(); ++f) {
        const std::optional<utils::Instant>& file_earliest = memo.window_earliest[f];
        if (!file_earliest || !(*file_earliest < cutoff)) {
            if (file_earliest && (!earliest || *file_earliest < *earliest)) {
                earliest = file_earliest;  // all its lines stay
            }
            continue;
        }
        const MemoFile* file = files[f];
        bool leaves = false;
        for (const MemoLine& line : lines_before(*file, change)) {
            if (line.before(memo.window_cutoff)) {
                continue;
            }
            if (!line.before(cutoff)) {
                take_earlier(line, earliest);
                continue;
            }
            if (file->failed || line.raw() != nullptr) {
                return false;
            }
            leaves = true;
            if (line.key != NO_KEY) {
                ++leaving.by_key[line.key];
            }
        }
        if (leaves) {
            leaving.files.push_back(file);
        }
    }
    return true;
}

// The entries of the responses the cut-off split (`split`: some of their lines leave, others
// stay), made of their lines in `files` that stay; false when one cannot be followed: its
// entry was made of a line that stays (and keeps it), it has lines in a failed file, or a
// line that stays has a raw part. `found` counts the lines that stay, by key.
bool remake_split(const ReadMemo::State& memo, const std::vector<const MemoFile*>& files,
                  const utils::Instant& cutoff, const MemoChange& change,
                  const std::unordered_set<std::uint32_t>& split,
                  std::unordered_map<std::uint32_t, std::uint32_t>& found,
                  std::vector<core::UsageEntry>& remade) {
    MemoClaims claims(memo.keys.size());
    std::unordered_set<std::uint32_t> claimed;  // the line its entry was made of was seen
    for (const MemoFile* file : files) {
        for (const MemoLine& line : lines_before(*file, change)) {
            if (line.key == NO_KEY || line.before(memo.window_cutoff) ||
                !split.contains(line.key)) {
                continue;
            }
            const bool stays = !line.before(cutoff);
            const bool first_claim = line.has_entry && claimed.insert(line.key).second;
            if (file->failed || (stays && (first_claim || line.raw() != nullptr))) {
                return false;
            }
            if (stays) {
                ++found[line.key];
                claims.take(*file, line);
            }
        }
    }
    remade = claims.entries(memo.settings);
    return true;
}

// Whether a read with `cutoff` over the last window's `files` takes of their lines before
// `change` the last window's less some before `cutoff`: its entries are then the last
// window's less those before `cutoff`, with `remade` for the responses the cut-off split.
// Leaving lines with raw parts or in failed files are not followed. `earliest` receives the
// earliest time of those lines it takes; `leaving`, the lines that leave.
bool only_cut_off(const ReadMemo::State& memo, const std::vector<const MemoFile*>& files,
                  const std::optional<utils::Instant>& cutoff, const MemoChange& change,
                  std::optional<utils::Instant>& earliest, std::vector<core::UsageEntry>& remade,
                  LeavingLines& leaving) {
    if (change.whole || files != memo.window || !not_earlier(memo, cutoff)) {
        return false;
    }
    earliest = memo.earliest_taken;
    if (!cutoff || !earliest || !(*earliest < *cutoff)) {
        return true;  // no line leaves
    }
    if (!find_leaving(memo, files, *cutoff, change, earliest, leaving)) {
        return false;
    }
    std::unordered_set<std::uint32_t> split;
    for (const auto& [key, lines] : leaving.by_key) {
        if (lines < memo.window_lines[key]) {
            split.insert(key);
        }
    }
    if (split.empty()) {
        return true;
    }
    // The copies of a response mostly lie in one file: the files with leaving lines are
    // enough when they hold every line of the split responses that stays.
    std::unordered_map<std::uint32_t, std::uint32_t> found;
    if (!remake_split(memo, leaving.files, *cutoff, change, split, found, remade)) {
        return false;
    }
    const bool all_found = std::all_of(split.begin(), split.end(), [&](std::uint32_t key) {
        return leaving.by_key[key] + found[key] == memo.window_lines[key];
    });
    found.clear();
    return all_found || remake_split(memo, files, *cutoff, change, split, found, remade);
}

// Whether the new lines of `change` that pass `cutoff` each belong to a response no earlier
// line had, without raw parts, in files that did not fail: their entries (in `added`, in time
// order) then come on top of the others unchanged. `earliest` takes in their times, `keys`
// their keys.
bool only_new_responses(const ReadMemo::State& memo, const MemoChange& change,
                        const std::optional<utils::Instant>& cutoff,
                        std::optional<utils::Instant>& earliest,
                        std::vector<core::UsageEntry>& added, std::vector<std::uint32_t>& keys) {
    MemoClaims claims(memo.keys.size());
    for (const auto& [file, lines_before] : change.grown) {
        if (file->failed) {
            return false;
        }
        for (const MemoLine& line : std::span<const MemoLine>(file->lines).subspan(lines_before)) {
            if (line.before(cutoff)) {
                continue;
            }
            if (line.raw() != nullptr || (line.key != NO_KEY && line.key < change.keys_before)) {
                return false;
            }
            take_earlier(line, earliest);
            if (line.key != NO_KEY) {
                keys.push_back(line.key);
            }
            claims.take(*file, line);
        }
    }
    added = claims.entries(memo.settings);
    return true;
}

void describe_window(ReadMemo::State& memo) {
    memo.window_modified.clear();
    memo.window_earliest.clear();
    for (const MemoFile* file : memo.window) {
        memo.window_modified.push_back(file->modified_ns);
        memo.window_earliest.push_back(file->earliest);
    }
}

// Brings the count of the window's lines by key to the window that followed the last.
void count_lines(std::vector<std::uint32_t>& window_lines, std::size_t keys,
                 const LeavingLines& leaving, const std::vector<std::uint32_t>& new_keys) {
    window_lines.resize(keys, 0);
    for (const auto& [key, lines] : leaving.by_key) {
        window_lines[key] -= lines;
    }
    for (const std::uint32_t key : new_keys) {
        ++window_lines[key];
    }
}

// The window of `files` (in reading order), numbered; only its number when it is the one
// the caller holds, or how it differs from that when the cut-off moved past whole responses
// and new lines brought only new responses. `change`: what the read took in.
// Numbers are never given twice by one memo, also across its fresh starts.
LoadResult window_of(ReadMemo& owner, std::vector<const MemoFile*> files, const Settings& settings,
                     const MemoChange& change, const std::optional<std::uint64_t>& held) {
    ReadMemo::State& memo = *owner.state;
    const bool holds_last = memo.window_number != 0 && held == memo.window_number;
    const bool same = !change.any() && same_window(memo, files, settings.cutoff);
    LoadResult result;
    std::optional<utils::Instant> earliest;
    std::vector<core::UsageEntry> remade;
    LeavingLines leaving;
    std::vector<std::uint32_t> new_keys;
    const bool follows =
        !same && holds_last &&
        only_cut_off(memo, files, settings.cutoff, change, earliest, remade, leaving) &&
        only_new_responses(memo, change, settings.cutoff, earliest, result.entries, new_keys);
    if (!same) {
        memo.window_number = ++owner.windows_made;
    }
    if (same && holds_last) {
        result.same_as_held = true;
    } else if (follows) {
        result.same_as_held = true;
        result.entries.insert(result.entries.end(), std::make_move_iterator(remade.begin()),
                              std::make_move_iterator(remade.end()));
        std::stable_sort(result.entries.begin(), result.entries.end(),
                         [](const core::UsageEntry& a, const core::UsageEntry& b) {
                             return a.timestamp < b.timestamp;
                         });
        if (settings.cutoff && !(settings.cutoff == memo.window_cutoff)) {
            result.held_from = settings.cutoff;
        }
        memo.earliest_taken = earliest;
        count_lines(memo.window_lines, memo.keys.size(), leaving, new_keys);
    } else {
        result = memo_window(memo, files, settings.cutoff, settings.include_raw && memo.found_files,
                             memo.earliest_taken, memo.window_lines);
    }
    memo.window = std::move(files);
    memo.window_cutoff = settings.cutoff;
    if (!same && !(follows && change.grown.empty())) {
        describe_window(memo);
    }
    result.window = memo.window_number;
    return result;
}

// Files not among `kept` drop out of the memo.
void keep_only(ReadMemo::State& memo, const std::vector<const MemoFile*>& kept) {
    const std::unordered_set<const MemoFile*> keep(kept.begin(), kept.end());
    std::erase_if(memo.files, [&](const auto& item) {
        if (keep.contains(&item.second)) {
            return false;
        }
        memo.keyed_lines -= keyed_lines(item.second);
        return true;
    });
}

std::int64_t wall_clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Takes into the memo what it lacks of `files` (whose names in the memo are `names`):
// nothing of a file it holds as it is, the new lines of a file that only grew, else the
// whole file (through the usage index's plan). Returns what it took in.
MemoChange take_in(ReadMemo::State& state, const Settings& settings,
                   const std::vector<LogFile>& files, const std::vector<std::string>& names,
                   std::vector<FilePlan>& plans, UsageIndex& index, std::int64_t read_start_ns,
                   const ReadOptions& options) {
    plan_memo_files(state, files, names, settings, plans);
    std::vector<std::size_t> first_range;
    const std::vector<Range> ranges = plan_ranges(files, settings, plans, first_range);
    state.settings = settings;
    IndexKeeper keeper(index, state.settings, read_start_ns);
    ProgressCounter progress(options.progress, files, ranges, first_range);
    MemoSink sink(state, files, names, settings.cutoff,
                  read_start_ns - index.racy_window().count());
    const ReadPlan plan{files, ranges, first_range, plans, &keeper};
    if (state.parser) {
        read_sequentially(plan, *state.parser, sink, progress);
    } else {  // the first read takes in the whole window
        read_ranges(plan, state.settings, options.threads, sink, progress);
        state.parser = std::make_unique<RangeParser>(state.settings, true);
    }
    return sink.change();
}

// The last window's files, less those the cut-off now leaves unread (which drop out of the
// memo); for reads that know the tree's files are still the same.
std::vector<const MemoFile*> last_window_files(ReadMemo& memo, const Settings& settings) {
    ReadMemo::State& state = *memo.state;
    std::vector<const MemoFile*> files;
    files.reserve(state.window.size());
    for (std::size_t f = 0; f < state.window.size(); ++f) {
        if (!settings.cutoff || !written_before(state.window_modified[f], *settings.cutoff)) {
            files.push_back(state.window[f]);
        }
    }
    if (files.size() != state.window.size()) {
        keep_only(state, files);
    }
    memo.files_reused += files.size();
    return files;
}

#if !defined(_WIN32)
// A log file as a walk describes it; nullopt when it is gone or no longer a regular file.
std::optional<LogFile> describe_file(const fs::path& path, std::size_t source) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    LogFile file{path, source, std::nullopt, std::nullopt, std::nullopt};
    describe_from(info, true, file);
    return file;
}
#else
std::optional<LogFile> describe_file(const fs::path& /*path*/, std::size_t /*source*/) {
    return std::nullopt;  // no change watcher here: every read walks the tree
}
#endif

// The written log files as the memo names them, described afresh; nullopt when one of them
// is not in the memo (a file the window did not hold) or cannot be described.
std::optional<std::vector<LogFile>> written_memo_files(const ReadMemo::State& state,
                                                       const std::vector<fs::path>& written,
                                                       std::vector<std::string>& names) {
    std::vector<LogFile> files;
    for (const fs::path& path : written) {
        if (!is_log_file_name(path.filename().string())) {
            continue;
        }
        bool known = false;
        for (std::size_t source = 0; source < state.settings.sources.size(); ++source) {
            std::string name = std::to_string(source) + ':' + path.string();
            if (!state.files.contains(name)) {
                continue;
            }
            auto file = describe_file(path, source);
            if (!file) {
                return std::nullopt;
            }
            files.push_back(std::move(*file));
            names.push_back(std::move(name));
            known = true;
        }
        if (!known) {
            return std::nullopt;
        }
    }
    return files;
}

// A read when the change watcher saw nothing but writes to files the last window held, and
// the cut-off did not move back: only those files are looked at (their new lines taken in),
// the others are the memo's as they were. Nullopt when a read has to walk the tree.
std::optional<LoadResult> read_changes(ReadMemo& memo, const Settings& settings, UsageIndex& index,
                                       const ReadOptions& options) {
    ReadMemo::State& state = *memo.state;
    if (state.window_number == 0 || !state.parser || !not_earlier(state, settings.cutoff)) {
        return std::nullopt;
    }
    const ChangeWatcher::Changes changes = state.watcher.changes();
    if (!changes.anything) {
        std::vector<const MemoFile*> window = last_window_files(memo, settings);
        MemoChange change;
        change.whole = window.size() != state.window.size();  // files the cut-off left
        return window_of(memo, std::move(window), settings, change, options.held_window);
    }
    if (changes.written.empty()) {
        return std::nullopt;
    }
    const std::int64_t read_start_ns = wall_clock_ns();
    std::vector<std::string> names;
    const auto written = written_memo_files(state, changes.written, names);
    if (!written) {
        return std::nullopt;
    }
    std::vector<FilePlan> plans = plan_files(*written, settings, &index);
    MemoChange change =
        take_in(state, settings, *written, names, plans, index, read_start_ns, options);
    memo.files_read += written->size();
    describe_window(state);  // the files taken in changed
    const std::size_t held_files = state.window.size();
    std::vector<const MemoFile*> window = last_window_files(memo, settings);
    memo.files_reused -= std::min(memo.files_reused, written->size());
    change.whole = change.whole || window.size() != held_files;
    return window_of(memo, std::move(window), settings, change, options.held_window);
}

// A read with a memo: only what the memo lacks is taken in (from the usage index or the
// files), then the duplicate test runs over the memo's lines of the files listed now.
LoadResult read_with_memo(ReadMemo& memo, Settings settings,
                          const std::vector<fs::path>& directories, UsageIndex& index,
                          const ReadOptions& options) {
    settings.keep_copies = true;
    const std::string signature = memo_signature(settings);
    if (!memo.state || memo.state->signature != signature ||
        memo.state->keys.size() > 2 * memo.state->keyed_lines + MEMO_SPARE_KEYS) {
        memo.state = std::make_unique<ReadMemo::State>();
        memo.state->signature = signature;
    }
    ReadMemo::State& state = *memo.state;
    if (auto changed = read_changes(memo, settings, index, options)) {
        return std::move(*changed);
    }
    const std::int64_t read_start_ns = wall_clock_ns();
    std::vector<fs::path> listed;
    const std::vector<LogFile> files = discover_files(directories, true, &listed);
    forget_unseen_files(index, directories, files);
    state.watcher.watch(listed);
    state.found_files = !files.empty();
    if (files.empty()) {
        log().warning("No JSONL files found in " + join_paths(directories));
        keep_only(state, {});
        MemoChange change;
        change.whole = true;
        return window_of(memo, {}, settings, change, options.held_window);
    }

    std::vector<FilePlan> plans = plan_files(files, settings, &index);
    const std::vector<std::string> names = memo_names(files);
    MemoChange change =
        take_in(state, settings, files, names, plans, index, read_start_ns, options);

    // Files gone, and files the window has left (their lines are all before the cut-off),
    // drop out of the memo.
    std::vector<const MemoFile*> window;
    for (std::size_t f = 0; f < files.size(); ++f) {
        if (left_unread(files[f], settings)) {
            continue;
        }
        const bool reused = plans[f].skip;
        memo.files_reused += reused ? 1 : 0;
        memo.files_read += reused ? 0 : 1;
        if (const auto found = state.files.find(names[f]); found != state.files.end()) {
            window.push_back(&found->second);
        }
    }
    const std::size_t kept_before = state.files.size();
    keep_only(state, window);
    change.whole = change.whole || state.files.size() != kept_before;
    return window_of(memo, std::move(window), settings, change, options.held_window);
}

}  // namespace

namespace {

// The model filter, which comes after the duplicate test (sorting by time does not change
// what it keeps).
LoadResult filter_models(LoadResult result, const ReadOptions& options) {
    if (options.filter_models == "anthropic") {
        const auto dropped = std::erase_if(result.entries, [](const core::UsageEntry& entry) {
            return !core::is_anthropic_model(entry.model.str());
        });
        if (dropped > 0) {
            log().info("Filtered out " + std::to_string(dropped) + " non-Anthropic entries");
        }
    }
    return result;
}

}  // namespace

// ---- Public interface -------------------------------------------------------------------

std::vector<fs::path> resolve_data_directories(const DataPaths& data_path, const fs::path& home) {
    if (!data_path) {
        return {fs::path(normalize_text(home / ".claude" / "projects"))};
    }
    std::vector<fs::path> kept;
    std::set<std::string> seen;
    for (const std::string& given : *data_path) {
        const fs::path expanded(normalize_text(utils::expand_user(given, home)));
        std::error_code error;
        const fs::path resolved = fs::canonical(expanded, error);
        const std::string identity = error ? expanded.string() : resolved.string();
        if (seen.insert(identity).second) {
            kept.push_back(expanded);
        }
    }
    return kept;
}

bool is_limit_candidate(const utils::Json& line) {
    return line::is_limit_candidate(JsonRef{&line});
}

namespace {

// What every read starts from: its settings and the files it finds, with the usage index
// locked while it is used.
struct ReadStart {
    Settings settings;
    std::vector<fs::path> directories;
    UsageIndex* index = nullptr;
    std::unique_lock<std::mutex> index_lock;
    std::int64_t read_start_ns = 0;
    std::vector<LogFile> files;
    std::vector<fs::path>* listed = nullptr;  // receives the walk's directories when set
};

ReadStart start_read(const ReadOptions& options) {
    ReadStart start;
    const utils::Instant now = options.now.value_or(utils::now_utc());
    const fs::path home = options.home.value_or(utils::home_dir());
    Settings& settings = start.settings;
    if (options.hours_back && *options.hours_back != 0.0) {
        settings.cutoff = now - std::chrono::microseconds{hours_to_micros(*options.hours_back)};
    }
    settings.mode = options.mode;
    settings.include_raw = options.include_raw;
    settings.all_raw = options.raw_scope == RawLineScope::all;
    settings.debug = log().enabled_for(utils::LogLevel::debug);
    settings.range_bytes = options.range_bytes;
    settings.walk_read_bytes = options.walk_read_bytes;
    settings.keep_ids = options.keep_ids;

    start.directories = resolve_data_directories(options.data_path, home);
    for (const fs::path& directory : start.directories) {
        core::UsageSource source;
        source.account = directory.string();
        settings.source_json.push_back(source.to_json());
        settings.sources.push_back(std::move(source));
    }
    // Every line of every file would have to be kept for all raw lines: such reads do
    // without the index.
    start.index = options.raw_scope == RawLineScope::all ? nullptr : options.usage_index.get();
    if (start.index != nullptr) {
        start.index_lock = std::unique_lock<std::mutex>(start.index->mutex());
    }
    return start;
}

// The front of a walk merged while the walk went on: how many files, what of them was read
// and taken from the usage index, and the plan of the file after them when it was made.
struct MergedFront {
    std::size_t files = 0;
    std::uint64_t bytes_read = 0;
    std::uint64_t indexed_entries = 0;
    std::optional<FilePlan> next;
};

// Merges the files at the front of the walk as the walk finds them, as long as they need
// little reading: files the usage index holds, files left unread, and appends of at most
// Settings::walk_read_bytes in all, parsed here. What is left is read in parallel after the
// walk.
template <class Sink>
MergedFront merge_while_walking(WalkFeed& feed, const Settings& settings, FilePlanner& planner,
                                IndexKeeper& keeper, Sink& sink) {
    std::optional<RangeParser> parser;  // made for the first read
    std::vector<Range> ranges;
    MergedFront front;
    for (; const LogFile* file = feed.wait_for(front.files); ++front.files) {
        const FilePlan plan = planner.plan(*file);
        ranges.clear();
        add_ranges(*file, front.files, plan, settings, ranges);
        std::uint64_t bytes = 0;
        for (const Range& range : ranges) {
            bytes += bytes_of(*file, range);
        }
        if (front.bytes_read + bytes > settings.walk_read_bytes) {
            front.next = plan;
            break;
        }
        front.bytes_read += bytes;
        front.indexed_entries += plan.indexed ? plan.indexed->entries : 0;
        if (!ranges.empty() && !parser) {
            parser.emplace(settings);
        }
        const auto parse = [&](std::size_t r) {
            return parser->parse(*file, ranges[r].begin, ranges[r].end, ranges[r].indexing);
        };
        merge_file(*file, front.files, plan, FileRanges{ranges, 0, ranges.size()}, &keeper, sink,
                   nullptr, parse, [](std::size_t, std::size_t) {});
    }
    return front;
}

// Walks the read's directories into `start.files`. With a usage index the walk runs on a
// thread of its own while the files at its front are merged into `sink`.
template <class Sink>
MergedFront walk_files(ReadStart& start, FilePlanner& planner, IndexKeeper* keeper, Sink& sink) {
    std::optional<WalkFeed> feed;
    try {
        if (keeper != nullptr) {
            feed.emplace(start.directories, true, start.listed);
        }
    } catch (const std::system_error&) {
        // No thread: the walk comes first.
    }
    MergedFront front;
    if (feed) {
        sink.reserve(0, start.index->entries(opened_from_us(start.settings.cutoff)));
        front = merge_while_walking(*feed, start.settings, planner, *keeper, sink);
        start.files = feed->finish();
    } else {
        start.files = discover_files(start.directories, keeper != nullptr, start.listed);
    }
    if (start.index != nullptr) {
        forget_unseen_files(*start.index, start.directories, start.files);
    }
    if (start.files.empty()) {
        log().warning("No JSONL files found in " + join_paths(start.directories));
    }
    return front;
}

// The plans of the files after the merged front.
std::vector<FilePlan> plan_rest(const std::vector<LogFile>& files, const MergedFront& front,
                                FilePlanner& planner) {
    std::vector<FilePlan> plans(files.size());
    for (std::size_t f = 0; f < files.size(); ++f) {
        if (f < front.files) {
            plans[f].skip = true;  // merged already
        } else if (f == front.files && front.next) {
            plans[f] = *front.next;
        } else {
            plans[f] = planner.plan(files[f]);
        }
    }
    return plans;
}

// Walks the read's directories into `start.files` and merges every file into `sink` in walk
// order: the front of the walk as it goes on (see merge_while_walking), the rest planned and
// read once the walk is done, in parallel.
template <class Sink>
void read_tree(ReadStart& start, const ReadOptions& options, Sink& sink) {
    start.read_start_ns = wall_clock_ns();
    FilePlanner planner(start.settings, start.index);
    std::optional<IndexKeeper> keeper;
    if (start.index != nullptr) {
        keeper.emplace(*start.index, start.settings, start.read_start_ns);
    }
    const MergedFront front = walk_files(start, planner, keeper ? &*keeper : nullptr, sink);
    if (start.files.empty()) {
        return;
    }
    const std::vector<FilePlan> file_plans = plan_rest(start.files, front, planner);
    std::vector<std::size_t> first_range;
    const std::vector<Range> ranges =
        plan_ranges(start.files, start.settings, file_plans, first_range);
    std::uint64_t indexed_entries = front.indexed_entries;
    for (const FilePlan& plan : file_plans) {
        indexed_entries += plan.indexed ? plan.indexed->entries : 0;
    }
    sink.reserve(front.bytes_read + bytes_in(start.files, ranges), indexed_entries);
    ProgressCounter progress(options.progress, start.files, ranges, first_range);
    const ReadPlan plan{start.files, ranges, first_range, file_plans, keeper ? &*keeper : nullptr};
    read_ranges(plan, start.settings, options.threads, sink, progress);
}

}  // namespace

LoadResult load_usage_entries(const ReadOptions& options) {
    ReadStart start = start_read(options);
    if (start.index != nullptr && options.memo) {
        return filter_models(
            read_with_memo(*options.memo, start.settings, start.directories, *start.index, options),
            options);
    }
    Merger merger(options.include_raw);
    read_tree(start, options, merger);
    const std::vector<LogFile>& files = start.files;
    if (files.empty()) {
        return {};
    }

    LoadResult result;
    const std::vector<std::int64_t> times = merger.take_times();
    result.entries = merger.take_entries();
    result.raw_lines = std::move(merger.raw_lines());
    sort_by_time(result.entries, times);
    result = filter_models(std::move(result), options);
    log().info("Processed " + std::to_string(result.entries.size()) + " entries from " +
               std::to_string(files.size()) + " files");
    return result;
}

UsageHistory load_usage_history(const ReadOptions& options, ChangeWatcher* watcher) {
    ReadOptions compact = options;
    compact.include_raw = false;
    compact.raw_scope = RawLineScope::limit_candidates;
    compact.memo = nullptr;
    compact.keep_ids = false;
    ReadStart start = start_read(compact);
    std::vector<fs::path> listed;
    start.listed = watcher != nullptr ? &listed : nullptr;
    HistoryBuilder builder(compact.mode);
    HistorySink sink(builder);
    read_tree(start, compact, sink);
    if (watcher != nullptr) {
        watcher->watch(listed);
    }
    if (start.files.empty()) {
        return {};
    }
    UsageHistory history = builder.finish(compact.filter_models);
    log().info("Processed " + std::to_string(history.entries.size()) + " entries from " +
               std::to_string(start.files.size()) + " files");
    return history;
}

LoadResult load_usage_entries(const DataPaths& data_path, std::optional<double> hours_back,
                              core::CostMode mode, bool include_raw, std::string_view filter_models,
                              std::optional<utils::Instant> now) {
    ReadOptions options;
    options.data_path = data_path;
    options.hours_back = hours_back;
    options.mode = mode;
    options.include_raw = include_raw;
    options.filter_models = std::string(filter_models);
    options.now = now;
    return load_usage_entries(options);
}

struct LogLineReader::State {
    explicit State(core::CostMode mode) {
        settings.mode = mode;
        settings.include_raw = true;
        settings.debug = log().enabled_for(utils::LogLevel::debug);
        settings.sources.push_back(core::default_source());
        settings.source_json.push_back(settings.sources.back().to_json());
    }

    Settings settings;
    LogFile file{fs::path("line"), 0, std::nullopt, std::nullopt, std::nullopt};
    RangeParser parser{settings};
    std::string padded;  // the line and the padding the parser may read past its end
};

LogLineReader::LogLineReader(core::CostMode mode) : m_state(std::make_unique<State>(mode)) {}

LogLineReader::~LogLineReader() = default;

LineOutcome LogLineReader::read(std::string_view line) {
    std::string& padded = m_state->padded;
    padded.assign(line);
    padded.append(LineReader::PADDING, '\0');
    RangeResult result =
        m_state->parser.parse_line(m_state->file, std::string_view(padded.data(), line.size()));
    LineOutcome outcome;
    outcome.fails_file = result.bad_line != RangeResult::BadLine::none;
    if (!result.records.empty()) {
        outcome.entry = std::move(result.records.front().entry);
        outcome.raw = std::move(result.records.front().raw);
    }
    return outcome;
}

}  // namespace tallyhawk::data
