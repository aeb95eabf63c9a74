#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tallyhawk/core/models.h"
#include "tallyhawk/utils/instant.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace tallyhawk::data {

// What the file system says about a log file. Two reads of a file with the same identity
// see the same bytes: Claude Code only appends, and any other write moves the change time,
// which nobody can set back by hand.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of a regular file; nullopt when it cannot be had (or on systems without
// device and inode numbers).
std::optional<FileIdentity> identity_of(const std::filesystem::path& path);

#if !defined(_WIN32)
// The identity in what stat() said about a file (whatever its kind).
FileIdentity identity_from(const struct stat& info);
#endif

// How many bytes before the end of what was read the fingerprint covers.
inline constexpr std::uint64_t FINGERPRINT_BYTES = 4096;

// A 64-bit hash of `bytes`, the same on every machine and in every process.
std::uint64_t stable_hash(std::string_view bytes, std::uint64_t seed = 0);

// The checksum that ends an index file, over the bytes before it: a fast 64-bit hash, the
// same on every machine (loading checks the whole file on every run).
std::uint64_t index_checksum(std::string_view bytes);

// stable_hash taken a part at a time: parts of whole blocks, then the rest.
class StableHasher {
  public:
    static constexpr std::size_t LANES = 4;
    static constexpr std::size_t BLOCK = 8 * LANES;

    explicit StableHasher(std::uint64_t total_bytes, std::uint64_t seed = 0);
    // `bytes` holds whole blocks.
    void add_blocks(std::string_view bytes);
    // The hash, after the last bytes (fewer than a block).
    std::uint64_t finish(std::string_view tail);

  private:
    void add_word(std::size_t lane, const char* at);

    std::uint64_t m_lanes[LANES] = {};
};

// The hash of the FINGERPRINT_BYTES before `end` of the file (fewer when the file is
// shorter); nullopt when they cannot be read.
std::optional<std::uint64_t> tail_fingerprint(const std::filesystem::path& path, std::uint64_t end);

// One log line as the reader sees it before the time cut-off, the duplicate test, the model
// filter and pricing: everything those later steps need, so that they give the same result
// whether a line was read just now or taken from the index. Only lines that carry a
// duplicate key, a usage entry or a limit candidate are kept. The texts are views into the
// line or into an encoded record.
struct IndexedLine {
    enum class Carried : std::uint8_t { none, value, invalid };

    std::optional<utils::Instant> time;
    std::optional<std::string_view> key;  // "{message id}:{request id}"
    bool has_entry = false;               // a time, readable non-zero tokens and a model
    core::TokenCounts tokens;
    Carried carried = Carried::none;  // the cost the line carries (used in "cached" mode)
    double carried_value = 0.0;
    std::string_view model;
    std::string_view project;
    std::string_view message_id;
    std::string_view request_id;  // "unknown" when the line has none
    bool candidate = false;       // limit detection looks at the line
    std::string_view raw;         // the candidate as compact JSON, without "source"
};

// Appends lines to an encoded record stream. Each record repeats only what changed since
// the previous one (a response's copies share their model, project and ids).
class LineEncoder {
  public:
    explicit LineEncoder(std::string& out) : m_out(out) {}
    // Starts a part that decodes without what came before (a range read on its own).
    void begin_segment();
    void add(const IndexedLine& line);
    std::size_t entries() const { return m_entries; }

  private:
    std::string& m_out;
    std::int64_t m_last_time = 0;
    std::string m_model;
    std::string m_project;
    std::string m_message_id;
    std::string m_request_id;
    bool m_have_texts = false;
    std::size_t m_entries = 0;
};

// Reads back what LineEncoder wrote. Stops at the end or at the first byte that cannot be
// read (then `failed()` is true); never reads outside `bytes`.
class LineDecoder {
  public:
    explicit LineDecoder(std::string_view bytes) : m_bytes(bytes) {}
    // The next line; false at the end or when the stream is damaged. The views stay valid
    // while the bytes and this decoder live (the rebuilt key only until the next call).
    bool next(IndexedLine& line);
    bool failed() const { return m_failed; }

  private:
    bool read_varint(std::uint64_t& value);
    bool read_text(std::string_view& text);
    bool fail();

    std::string_view m_bytes;
    std::size_t m_at = 0;
    bool m_failed = false;
    std::int64_t m_last_time = 0;
    std::string_view m_model;
    std::string_view m_project;
    std::string_view m_message_id;
    std::string_view m_request_id;
    std::string m_key;
    bool m_key_of_ids = false;  // m_key was built of the ids in force
};

// The encoded records of one file: bytes of its own, or a part of an index file that was
// loaded whole (shared, so that loading copies no file's records).
class RecordBytes {
  public:
    RecordBytes() = default;
    // `mapped`: the bytes are pages of a file mapping, which can be given back and read again.
    RecordBytes(std::shared_ptr<const void> loaded, std::string_view part, bool mapped = false)
        : m_loaded(std::move(loaded)), m_part(part), m_mapped(mapped) {}

    std::string_view view() const { return m_loaded ? m_part : std::string_view(m_own); }
    std::size_t size() const { return view().size(); }
    // The first `bytes` as bytes of its own, to be added to.
    std::string& own_prefix(std::size_t bytes) {
        if (m_loaded) {
            m_own.assign(m_part.substr(0, bytes));
            m_loaded.reset();
            m_part = {};
            m_mapped = false;
        } else {
            m_own.resize(std::min(bytes, m_own.size()));
        }
        return m_own;
    }

    // Gives back the memory of mapped bytes (they are read from the file again when used).
    void release() const;

    friend bool operator==(const RecordBytes& a, const RecordBytes& b) {
        return a.view() == b.view();
    }

  private:
    std::string m_own;
    std::shared_ptr<const void> m_loaded;
    std::string_view m_part;
    bool m_mapped = false;
};

// What the reader keeps of one log file.
struct IndexedFile {
    FileIdentity identity;
    std::uint64_t fingerprint = 0;     // tail_fingerprint at identity.size
    std::uint64_t complete_end = 0;    // the offset after the last complete line
    std::uint64_t complete_bytes = 0;  // the part of `records` from lines before complete_end
    std::uint64_t complete_lines = 0;  // lines before complete_end, blank ones included
    std::uint64_t lines = 0;           // lines of the whole file
    std::uint64_t entries = 0;         // records with a usage entry (for room set aside)
    // A line that makes the whole file unusable (0: none; 1: invalid UTF-8; 2: not an
    // object) and its number, counted from 1.
    std::uint8_t bad_kind = 0;
    std::uint64_t bad_line = 0;
    // The file changed so shortly before it was read that a later change may leave its
    // identity as it was (file times move in clock ticks): an unchanged identity does not
    // prove unchanged bytes then, and the file is read again.
    bool racy = false;
    RecordBytes records;  // LineEncoder's stream

    friend bool operator==(const IndexedFile&, const IndexedFile&) = default;
};

// File times move in ticks of at most this much (Linux: one scheduler tick; other systems
// and file systems coarser), so a change this close to a read can leave them as they were.
inline constexpr std::chrono::nanoseconds RACY_WINDOW = std::chrono::seconds{2};

// The usage index: per log file (by path), its identity and what the reader derived from
// it, so that later reads open only files that changed and read only their new bytes. The
// reader locks `mutex()` while it uses the index.
class UsageIndex {
  public:
    // Bumped whenever the line rules or the layout change: an index of another version is
    // ignored and rebuilt.
    static constexpr std::uint32_t FORMAT_VERSION = 5;

    // The index stored in `file`; empty when the file is missing, unreadable, of another
    // version, foreign or damaged (a debug log line says why). Never throws.
    static std::shared_ptr<UsageIndex> load(const std::filesystem::path& file);
    // load(), on a thread of its own, so that a run can walk the log directories meanwhile:
    // the index is returned at once, and whatever uses it first waits for the load.
    static std::shared_ptr<UsageIndex> load_in_background(const std::filesystem::path& file);
    // The index in `bytes`; nullptr when they are not an index of this version.
    static std::shared_ptr<UsageIndex> decode(std::string_view bytes);
    // A loaded index refers to the file's pages (mapped where the system can) instead of
    // holding a copy of them. Before the index is kept for long (while the file may be
    // changed under it), this copies what it refers to into memory of its own.
    void keep_own_copy();
    // Gives back the pages of the loaded index file that reads touched (they are read from
    // the file again when used): a read that replays a whole history holds only the records
    // it replayed last. Each release is a system call, so reads release after a few files
    // rather than after each.
    void release_loaded_pages() const;

    // Writes the index through the atomic file writer after dropping the files that no
    // longer exist, under mutex(). False (with a debug log line) when it cannot be written;
    // never throws.
    bool save(const std::filesystem::path& file);
    std::string encode() const;

    const IndexedFile* find(const std::string& path) const;
    void put(const std::string& path, IndexedFile file);
    void erase(const std::string& path);
    // Drops the files below `directory` that are not in `seen` (they were not found there).
    void drop_unseen_below(const std::filesystem::path& directory,
                           const std::vector<std::string>& seen);
    // Drops the files that no longer exist.
    void drop_missing();

    std::size_t size() const {
        settle();
        return m_files.size();
    }
    // The usage records of the files last modified at or after `modified_from_us` (by default
    // of all files), for room set aside.
    std::uint64_t entries(
        std::int64_t modified_from_us = std::numeric_limits<std::int64_t>::min()) const;
    // How shortly before a read a change makes an entry racy (see IndexedFile::racy);
    // RACY_WINDOW unless a test that controls its file times sets it.
    std::chrono::nanoseconds racy_window() const { return m_racy_window; }
    void set_racy_window(std::chrono::nanoseconds window) { m_racy_window = window; }
    // True after a change since the last load or save.
    bool changed() const { return m_changed.load(); }
    std::mutex& mutex() const { return m_mutex; }

  private:
    // The index in `bytes`, whose records stay where they are, kept by `owner`; `mapped`:
    // pages of the bytes may be given back after use.
    static std::shared_ptr<UsageIndex> decode_loaded(const std::shared_ptr<const void>& owner,
                                                     std::string_view bytes, bool mapped);
    // Waits for a load_in_background to finish; every use of m_files comes after it.
    void settle() const;

    std::unordered_map<std::string, IndexedFile> m_files;
    RecordBytes m_loaded;  // the whole loaded file, while records refer to it
    std::atomic<bool> m_changed = false;
    std::chrono::nanoseconds m_racy_window = RACY_WINDOW;
    mutable std::mutex m_mutex;
    mutable std::once_flag m_settled;
    // Last, so that it is joined before the members it fills go away.
    mutable std::jthread m_loader;
};

// "<home>/.tallyhawk/cache/usage-index".
std::filesystem::path usage_index_path(const std::filesystem::path& home);

}  // namespace tallyhawk::data
