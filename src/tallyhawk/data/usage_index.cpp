/*
 * Reads, writes and checks the on-disk usage index: an 8-byte magic, a 4-byte little-endian
 * version, a directory of per-file fields and record sizes, then every file's line records, then
 * an XXH3 checksum of all that precedes it. LineEncoder turns each log line into a record (a flag
 * byte, delta-coded time, zigzag varints and length-prefixed texts, leaving out whatever repeats
 * the previous entry of the segment), and LineDecoder replays them with the same running state.
 * UsageIndex::load maps or copies the file, and decode_loaded checks magic, version, checksum and
 * sizes before handing each file a RecordBytes slice that shares one owner. load_in_background
 * does the same on a thread, and each shown member that reads or changes m_files calls settle()
 * first to wait for it. StableHasher gives a seeded 64-bit hash that tail_fingerprint applies to
 * the last bytes of a log.
 */
#include "tallyhawk/data/usage_index.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <limits>
#include <system_error>
#include <unordered_set>

#include "tallyhawk/utils/atomic_file.h"
#include "tallyhawk/utils/logging.h"
#include "tallyhawk/utils/memory_pages.h"
#include "tallyhawk/utils/paths.h"
#include "tallyhawk/utils/regular_file.h"

// The header alone, compiled in: nothing to load when the program starts.
#define XXH_INLINE_ALL
#include <xxhash.h>

#if !defined(_WIN32)
#include <sys/mman.h>
#include <sys/stat.h>
#endif

namespace tallyhawk::data {

namespace fs = std::filesystem;

namespace {

// Built on first use, then shared by every caller in this file.
const utils::Logger& log() {
    static const utils::Logger instance{"tallyhawk.data.usage_index"};
    return instance;
}

// The explicit size keeps the view at exactly eight characters; decode_loaded compares the first
// MAGIC.size() bytes of a file with it.
constexpr std::string_view MAGIC{"THUIDX\r\n", 8};

// Record flags (see LineEncoder::add). KEY_IS_IDS alone, which no record has, starts a
// segment.
constexpr std::uint8_t HAS_TIME = 1;
constexpr std::uint8_t HAS_KEY = 2;
constexpr std::uint8_t KEY_IS_IDS = 4;  // the key is "{message id}:{request id}"
constexpr std::uint8_t HAS_ENTRY = 8;
// The record ends with the line's raw text.
constexpr std::uint8_t CANDIDATE = 16;
// The SAME_ flags are set only for a line with an entry, and only once an earlier entry of the
// same segment has set the remembered texts; the decoder then reuses its own copy.
constexpr std::uint8_t SAME_MODEL = 32;
constexpr std::uint8_t SAME_PROJECT = 64;
constexpr std::uint8_t SAME_IDS = 128;
// key_is_ids needs a key and an entry, so KEY_IS_IDS never comes without HAS_KEY and HAS_ENTRY: a
// flag byte of 4 alone can only be this marker.
constexpr std::uint8_t SEGMENT = KEY_IS_IDS;

// Reads eight bytes, unaligned, as a little-endian word; big-endian hosts swap, so hashes agree on
// every host.
std::uint64_t load_word(const char* at) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    if constexpr (std::endian::native == std::endian::big) {
        word = __builtin_bswap64(word);
    }
    return word;
}

// Shift-xor-multiply rounds that spread each input bit over the whole output word.
std::uint64_t mix(std::uint64_t value) {
    value ^= value >> 33;
    value *= 0xff51afd7ed558ccdULL;
    value ^= value >> 33;
    value *= 0xc4ceb9fe1a85ec53ULL;
    value ^= value >> 33;
    return value;
}

constexpr std::uint64_t MULTIPLIER = 0x9e3779b97f4a7c15ULL;

// Maps signed to unsigned so that small magnitudes stay small: 0, -1, 1, -2 become 0, 1, 2, 3, and
// anything from -64 to 63 then takes one varint byte.
std::uint64_t zigzag(std::int64_t value) {
    return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}

// The inverse of zigzag: 3 gives (3 >> 1) ^ -1, which is 1 ^ ~0, which is -2.
std::int64_t unzigzag(std::uint64_t value) {
    return static_cast<std::int64_t>(value >> 1) ^ -static_cast<std::int64_t>(value & 1);
}

// Little-endian base 128: seven bits a byte, the high bit set on all but the last; 300 is written
// as 0xAC 0x02.
void put_varint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out += static_cast<char>((value & 0x7f) | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
}

void put_text(std::string& out, std::string_view text) {
    put_varint(out, text.size());
    out.append(text);
}

// Eight bytes, least significant first, whatever the host's byte order.
void put_fixed(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

// Bounds-checked reading of what put_varint and put_text wrote, at `at`, which moves past it.
bool read_varint(std::string_view bytes, std::size_t& at, std::uint64_t& value) {
    // Takes at most ten bytes, shifts 0 to 63; fails when the bytes run out or the tenth byte
    // still asks for more.
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (at >= bytes.size()) {
            return false;
        }
        const auto byte = static_cast<unsigned char>(bytes[at++]);
        value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) {
            return true;
        }
    }
    return false;
}

bool read_text(std::string_view bytes, std::size_t& at, std::string_view& out) {
    std::uint64_t size = 0;
    // Compares the size with what remains rather than adding it to `at`, so a huge stored size
    // cannot overflow; the result is a view into `bytes`.
    if (!read_varint(bytes, at, size) || size > bytes.size() - at) {
        return false;
    }
    out = bytes.substr(at, size);
    at += size;
    return true;
}

// Bounds-checked reading of what the put_ functions wrote.
class ByteReader {
  public:
    explicit ByteReader(std::string_view bytes) : m_bytes(bytes) {}

    bool varint(std::uint64_t& value) { return read_varint(m_bytes, m_at, value); }
    bool text(std::string_view& out) { return read_text(m_bytes, m_at, out); }
    bool fixed(std::uint64_t& value) {
        // m_at never passes the end, so this subtraction cannot wrap.
        if (m_bytes.size() - m_at < 8) {
            return false;
        }
        value = 0;
        for (int i = 0; i < 8; ++i) {
            value |= static_cast<std::uint64_t>(static_cast<unsigned char>(m_bytes[m_at + i]))
                     << (8 * i);
        }
        m_at += 8;
        return true;
    }
    bool byte(std::uint8_t& value) {
        if (m_at >= m_bytes.size()) {
            return false;
        }
        value = static_cast<std::uint8_t>(m_bytes[m_at++]);
        return true;
    }
    bool at_end() const { return m_at == m_bytes.size(); }
    std::size_t position() const { return m_at; }

  private:
    std::string_view m_bytes;
    std::size_t m_at = 0;
};

// True only when the key is exactly "{message id}:{request id}" of the line's entry: ids "m1" and
// "r2" with key "m1:r2" (size 5 = 2 + 1 + 2). Such a key is left out of the record and rebuilt
// from the ids on decoding.
bool key_is_ids(const IndexedLine& line) {
    if (!line.key || !line.has_entry) {
        return false;
    }
    const std::string_view key = *line.key;
    return key.size() == line.message_id.size() + 1 + line.request_id.size() &&
           key.starts_with(line.message_id) && key[line.message_id.size()] == ':' &&
           key.ends_with(line.request_id);
}

}  // namespace

// ---- Identity and hashes ----------------------------------------------------------------

#if !defined(_WIN32)
FileIdentity identity_from(const struct stat& info) {
#if defined(__APPLE__)
    const auto& modified = info.st_mtimespec;
    const auto& changed = info.st_ctimespec;
#else
    const auto& modified = info.st_mtim;
    const auto& changed = info.st_ctim;
#endif
    FileIdentity identity;
    identity.device = static_cast<std::uint64_t>(info.st_dev);
    identity.inode = static_cast<std::uint64_t>(info.st_ino);
    identity.size = static_cast<std::uint64_t>(info.st_size);
    // Nanoseconds since the epoch, for both modification and status change.
    identity.modified_ns =
        static_cast<std::int64_t>(modified.tv_sec) * 1'000'000'000 + modified.tv_nsec;
    identity.changed_ns =
        static_cast<std::int64_t>(changed.tv_sec) * 1'000'000'000 + changed.tv_nsec;
    return identity;
}
#endif

// nullopt on Windows, when stat fails, or when the path is not a regular file.
std::optional<FileIdentity> identity_of(const fs::path& path) {
#if defined(_WIN32)
    (void)path;
    return std::nullopt;
#else
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return identity_from(info);
#endif
}

// The total length goes into the seed, so inputs of different lengths differ from the first lane
// on; each further lane is mixed from the one before.
StableHasher::StableHasher(std::uint64_t total_bytes, std::uint64_t seed) {
    m_lanes[0] = mix(seed ^ (total_bytes * MULTIPLIER));
    for (std::size_t i = 1; i < LANES; ++i) {
        m_lanes[i] = mix(m_lanes[i - 1] + MULTIPLIER);
    }
}

void StableHasher::add_word(std::size_t lane, const char* at) {
    m_lanes[lane] = std::rotl((m_lanes[lane] ^ mix(load_word(at))) * MULTIPLIER, 29);
}

// Takes only whole BLOCKs, one word per lane per block; the rest of `bytes` is ignored and must be
// passed to finish().
void StableHasher::add_blocks(std::string_view bytes) {
    // Four independent chains, kept in registers: the processor works on them at once.
    static_assert(LANES == 4);
    std::uint64_t lanes[LANES] = {m_lanes[0], m_lanes[1], m_lanes[2], m_lanes[3]};
    const char* at = bytes.data();
    for (const char* end = at + bytes.size() / BLOCK * BLOCK; at != end; at += BLOCK) {
        for (std::size_t lane = 0; lane < LANES; ++lane) {
            lanes[lane] = std::rotl((lanes[lane] ^ mix(load_word(at + 8 * lane))) * MULTIPLIER, 29);
        }
    }
    std::copy(std::begin(lanes), std::end(lanes), std::begin(m_lanes));
}

// Whole words of the tail go to the lanes in turn from lane 0, so the tail must hold fewer than
// LANES words; the leftover bytes are packed little-endian into `last`.
std::uint64_t StableHasher::finish(std::string_view tail) {
    std::size_t at = 0;
    for (std::size_t lane = 0; at + 8 <= tail.size(); at += 8, ++lane) {
        add_word(lane, tail.data() + at);
    }
    std::uint64_t last = 0;
    for (std::size_t i = at; i < tail.size(); ++i) {
        last |= static_cast<std::uint64_t>(static_cast<unsigned char>(tail[i])) << (8 * (i - at));
    }
    // Rotating the lanes by different amounts before folding keeps equal lanes from cancelling
    // out.
    const std::uint64_t lanes = m_lanes[0] ^ std::rotl(m_lanes[1], 16) ^ std::rotl(m_lanes[2], 32) ^
                                std::rotl(m_lanes[3], 48);
    return mix(lanes ^ mix(last + 1));
}

// Splits the input at the last multiple of BLOCK: blocks go through add_blocks, the remainder
// through finish.
std::uint64_t stable_hash(std::string_view bytes, std::uint64_t seed) {
    StableHasher hasher(bytes.size(), seed);
    const std::size_t blocks = bytes.size() / StableHasher::BLOCK * StableHasher::BLOCK;
    hasher.add_blocks(bytes.substr(0, blocks));
    return hasher.finish(bytes.substr(blocks));
}

std::uint64_t index_checksum(std::string_view bytes) {
    return XXH3_64bits(bytes.data(), bytes.size());
}

// Hashes at most FINGERPRINT_BYTES ending at `end`, fewer when the file is shorter. nullopt when
// the file cannot be opened or positioned, or when fewer bytes than asked can be read (for
// instance because it shrank below `end`).
std::optional<std::uint64_t> tail_fingerprint(const fs::path& path, std::uint64_t end) {
    const std::uint64_t begin = end > FINGERPRINT_BYTES ? end - FINGERPRINT_BYTES : 0;
    std::string bytes(static_cast<std::size_t>(end - begin), '\0');
    try {
        const utils::FilePtr file = utils::open_regular_file(path);
#if defined(_WIN32)
        const int failed = _fseeki64(file.get(), static_cast<long long>(begin), SEEK_SET);
#else
        const int failed = fseeko(file.get(), static_cast<off_t>(begin), SEEK_SET);
#endif
        if (failed != 0 || std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
            return std::nullopt;
        }
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    return stable_hash(bytes);
}

// ---- Line records -----------------------------------------------------------------------

void LineEncoder::begin_segment() {
    // Clears the time base and remembered texts, as the decoder does on reading this marker, so
    // each segment decodes without the ones before it.
    m_out += static_cast<char>(SEGMENT);
    m_last_time = 0;
    m_have_texts = false;
}

// A record is the flag byte, then time delta and offset, then the key unless it is rebuilt from
// ids, then for an entry the carried kind, four counts, the 8-byte value when carried is value,
// and the texts that changed, then the raw text of a candidate. LineDecoder::next reads in this
// same order.
void LineEncoder::add(const IndexedLine& line) {
    std::uint8_t flags = 0;
    flags |= line.time ? HAS_TIME : 0;
    flags |= line.key ? HAS_KEY : 0;
    const bool ids_key = key_is_ids(line);
    flags |= ids_key ? KEY_IS_IDS : 0;
    flags |= line.has_entry ? HAS_ENTRY : 0;
    flags |= line.candidate ? CANDIDATE : 0;
    if (line.has_entry && m_have_texts) {
        flags |= line.model == m_model ? SAME_MODEL : 0;
        flags |= line.project == m_project ? SAME_PROJECT : 0;
        flags |= line.message_id == m_message_id && line.request_id == m_request_id ? SAME_IDS : 0;
    }
    m_out += static_cast<char>(flags);
    if (line.time) {
        // A delta from the previous timed line of the segment: 1_000_000 then 1_250_000 writes
        // zigzag(250000).
        put_varint(m_out, zigzag(line.time->utc_us - m_last_time));
        put_varint(m_out, zigzag(line.time->offset_s));
        m_last_time = line.time->utc_us;
    }
    if (line.key && !ids_key) {
        put_text(m_out, *line.key);
    }
    if (line.has_entry) {
        ++m_entries;
        m_out += static_cast<char>(line.carried);
        // Zigzagged because the counts are signed 64-bit values.
        put_varint(m_out, zigzag(line.tokens.input_tokens));
        put_varint(m_out, zigzag(line.tokens.output_tokens));
        put_varint(m_out, zigzag(line.tokens.cache_creation_tokens));
        put_varint(m_out, zigzag(line.tokens.cache_read_tokens));
        if (line.carried == IndexedLine::Carried::value) {
            // The double's bit pattern, so it comes back exactly.
            put_fixed(m_out, std::bit_cast<std::uint64_t>(line.carried_value));
        }
        if ((flags & SAME_MODEL) == 0) {
            put_text(m_out, line.model);
            m_model.assign(line.model);
        }
        if ((flags & SAME_PROJECT) == 0) {
            put_text(m_out, line.project);
            m_project.assign(line.project);
        }
        if ((flags & SAME_IDS) == 0) {
            put_text(m_out, line.message_id);
            put_text(m_out, line.request_id);
            m_message_id.assign(line.message_id);
            m_request_id.assign(line.request_id);
        }
        m_have_texts = true;
    }
    if (line.candidate) {
        put_text(m_out, line.raw);
    }
}

// Marks damage, so that a caller can tell a false from next() at the end of the bytes apart from
// one caused by a broken record.
bool LineDecoder::fail() {
    m_failed = true;
    return false;
}

// Both are inlined into next(), which calls them a dozen times a record: out of line, the
// calls cost about as much as the decoding.
#if defined(__GNUC__)
#define TALLYHAWK_INLINE [[gnu::always_inline]] inline
#else
#define TALLYHAWK_INLINE inline
#endif

// A first byte below 0x80 is the whole number; anything else takes the bounds-checked path.
TALLYHAWK_INLINE bool LineDecoder::read_varint(std::uint64_t& value) {
    // Most numbers of a record (counts of a few tokens, small time steps) take one byte.
    if (m_at < m_bytes.size() && static_cast<unsigned char>(m_bytes[m_at]) < 0x80) {
        value = static_cast<unsigned char>(m_bytes[m_at++]);
        return true;
    }
    return data::read_varint(m_bytes, m_at, value);
}

TALLYHAWK_INLINE bool LineDecoder::read_text(std::string_view& text) {
    return data::read_text(m_bytes, m_at, text);
}

// Returns false at the end of the bytes or on a damaged record, after which m_failed is set.
bool LineDecoder::next(IndexedLine& line) {
    std::uint8_t flags = 0;
    // Segment markers may follow one another; each resets the running time, texts and cached key.
    do {
        if (m_at >= m_bytes.size()) {
            return false;
        }
        flags = static_cast<std::uint8_t>(m_bytes[m_at++]);
        if (flags == SEGMENT) {
            m_last_time = 0;
            m_model = m_project = m_message_id = m_request_id = {};
            m_key_of_ids = false;
        }
    } while (flags == SEGMENT);
    // Starts from an empty line so no field of the previous record carries over.
    line = IndexedLine{};
    std::uint64_t value = 0;
    if ((flags & HAS_TIME) != 0) {
        std::uint64_t offset = 0;
        if (!read_varint(value) || !read_varint(offset)) {
            return fail();
        }
        m_last_time += unzigzag(value);
        line.time = utils::Instant{m_last_time, static_cast<std::int32_t>(unzigzag(offset))};
    }
    std::string_view key;
    if ((flags & HAS_KEY) != 0 && (flags & KEY_IS_IDS) == 0) {
        if (!read_text(key)) {
            return fail();
        }
        line.key = key;
    }
    if ((flags & HAS_ENTRY) != 0) {
        line.has_entry = true;
        // The carried byte must be one of the three kinds, 0 to 2, before it is cast.
        if (m_at >= m_bytes.size() || static_cast<std::uint8_t>(m_bytes[m_at]) > 2) {
            return fail();
        }
        line.carried = static_cast<IndexedLine::Carried>(m_bytes[m_at++]);
        // The same order as LineEncoder::add writes them.
        std::int64_t* counts[] = {&line.tokens.input_tokens, &line.tokens.output_tokens,
                                  &line.tokens.cache_creation_tokens,
                                  &line.tokens.cache_read_tokens};
        for (std::int64_t* count : counts) {
            if (!read_varint(value)) {
                return fail();
            }
            *count = unzigzag(value);
        }
        if (line.carried == IndexedLine::Carried::value) {
            // Checked here, so the eight-byte read below cannot fail.
            if (m_bytes.size() - m_at < 8) {
                return fail();
            }
            ByteReader bits(m_bytes.substr(m_at, 8));
            bits.fixed(value);
            m_at += 8;
            line.carried_value = std::bit_cast<double>(value);
        }
        // A new text replaces the remembered view; it points into m_bytes, so the line's texts
        // stay valid as long as those bytes do.
        if (((flags & SAME_MODEL) == 0 && !read_text(m_model)) ||
            ((flags & SAME_PROJECT) == 0 && !read_text(m_project))) {
            return fail();
        }
        if ((flags & SAME_IDS) == 0) {
            // New ids make the cached key stale.
            m_key_of_ids = false;
            if (!read_text(m_message_id) || !read_text(m_request_id)) {
                return fail();
            }
        }
        line.model = m_model;
        line.project = m_project;
        line.message_id = m_message_id;
        line.request_id = m_request_id;
    }
    if ((flags & HAS_KEY) != 0 && (flags & KEY_IS_IDS) != 0) {
        // The key is built from the entry's ids, so a record without an entry cannot ask for it.
        if (!line.has_entry) {
            return fail();
        }
        // The copies of a response repeat its ids: their key is built once.
        if (!m_key_of_ids) {
            m_key.assign(line.message_id);
            m_key += ':';
            m_key.append(line.request_id);
            m_key_of_ids = true;
        }
        // A view into m_key: it changes when a later record brings new ids.
        line.key = std::string_view(m_key);
    }
    if ((flags & CANDIDATE) != 0) {
        line.candidate = true;
        if (!read_text(line.raw)) {
            return fail();
        }
    }
    return true;
}

// ---- The index and its file -------------------------------------------------------------

namespace {

// The bytes of an index file and what keeps them: a read-only mapping where the system offers
// one (pages come from the file cache as they are used, none is copied), else a copy.
struct LoadedBytes {
    // `owner` keeps the mapping or the copy alive; `bytes` views into it.
    std::shared_ptr<const void> owner;
    std::string_view bytes;
    bool mapped = false;
};

// A mapping stays valid after its descriptor is closed, so only `owner` must outlive `bytes`.
// Empty files, sizes that do not fit size_t and failed mappings fall back to reading the file;
// errors from that read are thrown to the caller.
LoadedBytes load_bytes(const fs::path& file) {
#if !defined(_WIN32)
    const utils::FilePtr stream = utils::open_regular_file(file);
    struct stat info {};
    if (::fstat(::fileno(stream.get()), &info) == 0 && info.st_size > 0 &&
        static_cast<std::uint64_t>(info.st_size) < std::numeric_limits<std::size_t>::max()) {
        const auto size = static_cast<std::size_t>(info.st_size);
        void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, ::fileno(stream.get()), 0);
        if (address != MAP_FAILED) {
            std::shared_ptr<const void> owner(
                address, [size](const void* at) { ::munmap(const_cast<void*>(at), size); });
            return {std::move(owner), std::string_view(static_cast<const char*>(address), size),
                    true};
        }
    }
#endif
    auto copy = std::make_shared<const std::string>(utils::read_file(file));
    const std::string_view bytes(*copy);
    return {std::move(copy), bytes, false};
}

// The checksum of `covered`. A mapped file is hashed a part at a time and each part's pages
// are given back afterwards: a run touches again only the records it replays.
std::uint64_t checksum_of(std::string_view covered, bool mapped) {
    if (!mapped) {
        return index_checksum(covered);
    }
    // Parts of 1 MiB.
    constexpr std::size_t PART = std::size_t{1} << 20;
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    for (std::size_t at = 0; at < covered.size(); at += PART) {
        const std::size_t size = std::min(PART, covered.size() - at);
        XXH3_64bits_update(&state, covered.data() + at, size);
        utils::release_file_pages(covered.data() + at, size);
    }
    return XXH3_64bits_digest(&state);
}

}  // namespace

// Never returns null: a file that cannot be read, has another version or fails its checks gives an
// empty index, which is then rebuilt.
std::shared_ptr<UsageIndex> UsageIndex::load(const fs::path& file) {
    LoadedBytes loaded;
    try {
        loaded = load_bytes(file);
    } catch (const std::exception& error) {
        log().debug(std::string("No usage index read: ") + error.what());
        return std::make_shared<UsageIndex>();
    }
    if (auto index = decode_loaded(loaded.owner, loaded.bytes, loaded.mapped)) {
        return index;
    }
    log().debug("Ignoring usage index " + file.string() +
                ": written by another version, or damaged; it will be rebuilt");
    return std::make_shared<UsageIndex>();
}

// Returns an empty index at once; the thread fills in its files and loaded bytes, and settle()
// waits for that. When no thread can be started the load happens here instead.
std::shared_ptr<UsageIndex> UsageIndex::load_in_background(const fs::path& file) {
    auto index = std::make_shared<UsageIndex>();
    try {
        // The index owns the jthread, which joins on destruction, so `target` outlives the thread.
        index->m_loader = std::jthread([target = index.get(), file] {
            try {
                const std::shared_ptr<UsageIndex> loaded = load(file);
                target->m_files = std::move(loaded->m_files);
                target->m_loaded = loaded->m_loaded;
            } catch (const std::exception& error) {
                // Out of memory: the run goes on without the index, as after a failed load().
                log().debug(std::string("No usage index read: ") + error.what());
            }
        });
    } catch (const std::system_error&) {
        return load(file);  // no thread to be had
    }
    return index;
}

// A file counts when its modification time, cut from nanoseconds to microseconds by integer
// division, is at or after `modified_from_us`: 1_500_999 ns gives 1500 us.
std::uint64_t UsageIndex::entries(std::int64_t modified_from_us) const {
    settle();
    std::uint64_t total = 0;
    for (const auto& [path, file] : m_files) {
        if (file.identity.modified_ns / 1000 >= modified_from_us) {
            total += file.entries;
        }
    }
    return total;
}

void UsageIndex::settle() const {
    // call_once makes the join happen once, even when several threads call settle() together.
    std::call_once(m_settled, [this] {
        if (m_loader.joinable()) {
            m_loader.join();
        }
    });
}

// Copies `bytes`, so the index does not depend on the caller's buffer.
std::shared_ptr<UsageIndex> UsageIndex::decode(std::string_view bytes) {
    auto copy = std::make_shared<const std::string>(bytes);
    const std::string_view view(*copy);
    return decode_loaded(std::move(copy), view, false);
}

std::shared_ptr<UsageIndex> UsageIndex::decode_loaded(const std::shared_ptr<const void>& owner,
                                                      std::string_view bytes, bool mapped) {
    // Magic plus the 4-byte version: 12 bytes.
    constexpr std::size_t HEADER = MAGIC.size() + 4;
    // At least the header and the 8-byte checksum.
    if (bytes.size() < HEADER + 8 || bytes.substr(0, MAGIC.size()) != MAGIC) {
        return nullptr;
    }
    std::uint32_t version = 0;
    for (int i = 0; i < 4; ++i) {
        version |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[MAGIC.size() + i]))
                   << (8 * i);
    }
    if (version != FORMAT_VERSION) {
        return nullptr;
    }
    // The checksum covers everything but its own last eight bytes.
    const std::string_view covered = bytes.substr(0, bytes.size() - 8);
    std::uint64_t stored = 0;
    ByteReader trailer(bytes.substr(bytes.size() - 8));
    if (!trailer.fixed(stored) || stored != checksum_of(covered, mapped)) {
        return nullptr;
    }
    // The directory of the files comes first, their records after it, in the same order: a
    // run that leaves most files unread touches little more than the directory.
    ByteReader body(covered.substr(HEADER));
    auto index = std::make_shared<UsageIndex>();
    std::uint64_t count = 0;
    // Every directory entry takes at least one byte, so a count above the covered size can only be
    // damage; this also bounds the loop.
    if (!body.varint(count) || count > covered.size()) {
        return nullptr;
    }
    std::vector<std::pair<std::string_view, IndexedFile>> files;
    std::vector<std::uint64_t> sizes;
    std::uint64_t records_total = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string_view path;
        IndexedFile file;
        std::uint64_t modified = 0;
        std::uint64_t changed = 0;
        std::uint8_t bad_kind = 0;
        std::uint8_t racy = 0;
        std::uint64_t size = 0;
        if (!body.text(path) || !body.varint(file.identity.device) ||
            !body.varint(file.identity.inode) || !body.varint(file.identity.size) ||
            !body.varint(modified) || !body.varint(changed) || !body.fixed(file.fingerprint) ||
            !body.varint(file.complete_end) || !body.varint(file.complete_bytes) ||
            !body.varint(file.complete_lines) || !body.varint(file.lines) ||
            !body.varint(file.entries) || !body.byte(bad_kind) || !body.varint(file.bad_line) ||
            !body.byte(racy) || !body.varint(size) || bad_kind > 2 || racy > 1 ||
            file.complete_bytes > size || size > covered.size()) {
            return nullptr;
        }
        file.identity.modified_ns = unzigzag(modified);
        file.identity.changed_ns = unzigzag(changed);
        file.bad_kind = bad_kind;
        file.racy = racy == 1;
        records_total += size;
        files.emplace_back(path, std::move(file));
        sizes.push_back(size);
    }
    const std::size_t records_begin = HEADER + body.position();
    // The record sizes must add up to exactly the bytes between the directory and the checksum.
    if (records_total != covered.size() - records_begin) {
        return nullptr;
    }
    // m_loaded spans the whole file, so release_loaded_pages can give all its pages back.
    index->m_loaded = RecordBytes(owner, bytes, mapped);
    std::size_t at = records_begin;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto size = static_cast<std::size_t>(sizes[i]);
        // Each file's records are a slice sharing the same owner.
        files[i].second.records = RecordBytes(owner, covered.substr(at, size), mapped);
        at += size;
        index->m_files.emplace(std::string(files[i].first), std::move(files[i].second));
    }
    return index;
}

void RecordBytes::release() const {
    // Only mapped pages are given back; a copy stays as it is.
    if (m_loaded && m_mapped) {
        utils::release_file_pages(m_part.data(), m_part.size());
    }
}

// Holds m_mutex while each file's records are asked to own their whole size, then drops the
// whole-file span, so the loaded bytes need not stay.
void UsageIndex::keep_own_copy() {
    settle();
    const std::lock_guard lock(m_mutex);
    for (auto& [path, file] : m_files) {
        file.records.own_prefix(file.records.size());
    }
    m_loaded = RecordBytes();
}

void UsageIndex::release_loaded_pages() const {
    settle();
    m_loaded.release();
}

std::string UsageIndex::encode() const {
    settle();
    std::vector<const std::pair<const std::string, IndexedFile>*> files;
    // A starting estimate for reserve: 64 bytes of header and checksum and 96 per directory entry
    // on top of paths and records.
    std::size_t bytes = 64;
    for (const auto& item : m_files) {
        files.push_back(&item);
        bytes += item.first.size() + item.second.records.size() + 96;
    }
    // Sorted, so that one index always gives the same bytes.
    std::sort(files.begin(), files.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    std::string out;
    out.reserve(bytes);
    out.append(MAGIC);
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>((FORMAT_VERSION >> (8 * i)) & 0xff);
    }
    put_varint(out, files.size());
    for (const auto* item : files) {
        const IndexedFile& file = item->second;
        put_text(out, item->first);
        put_varint(out, file.identity.device);
        put_varint(out, file.identity.inode);
        put_varint(out, file.identity.size);
        // Zigzagged because times may be negative.
        put_varint(out, zigzag(file.identity.modified_ns));
        put_varint(out, zigzag(file.identity.changed_ns));
        put_fixed(out, file.fingerprint);
        put_varint(out, file.complete_end);
        put_varint(out, file.complete_bytes);
        put_varint(out, file.complete_lines);
        put_varint(out, file.lines);
        put_varint(out, file.entries);
        out += static_cast<char>(file.bad_kind);
        put_varint(out, file.bad_line);
        out += static_cast<char>(file.racy ? 1 : 0);
        // Only the size is in the directory; the records follow all entries, in the same sorted
        // order, as decode_loaded expects.
        put_varint(out, file.records.size());
    }
    for (const auto* item : files) {
        out.append(item->second.records.view());
    }
    // The checksum of everything written so far, as decode_loaded recomputes it.
    put_fixed(out, index_checksum(out));
    return out;
}

// Files that no longer exist are dropped before writing. Any exception gives false and leaves
// m_changed set.
bool UsageIndex::save(const fs::path& file) {
    settle();
    const std::lock_guard lock(m_mutex);
    try {
        drop_missing();
        utils::write_file_atomically(file, encode());
        m_changed = false;
        return true;
    } catch (const std::exception& error) {
        log().debug(std::string("Usage index not written: ") + error.what());
        return false;
    }
}

// The pointer stays valid only until m_files is next changed.
const IndexedFile* UsageIndex::find(const std::string& path) const {
    settle();
    const auto it = m_files.find(path);
    return it == m_files.end() ? nullptr : &it->second;
}

void UsageIndex::put(const std::string& path, IndexedFile file) {
    settle();
    auto [it, inserted] = m_files.try_emplace(path);
    // m_changed is set only when the path is new or the file differs, so an unchanged index is not
    // marked for saving.
    if (inserted || it->second != file) {
        it->second = std::move(file);
        m_changed = true;
    }
}

void UsageIndex::erase(const std::string& path) {
    settle();
    if (m_files.erase(path) > 0) {
        m_changed = true;
    }
}

void UsageIndex::drop_unseen_below(const fs::path& directory,
                                   const std::vector<std::string>& seen) {
    settle();
    std::string prefix = directory.string();
    // The trailing separator keeps "/a/b" from matching files under "/a/bc".
    if (!prefix.empty() && prefix.back() != fs::path::preferred_separator) {
        prefix += static_cast<char>(fs::path::preferred_separator);
    }
    // Paths share long prefixes, which make comparing them slow: they are hashed instead.
    const std::unordered_set<std::string_view> found(seen.begin(), seen.end());
    const auto erased = std::erase_if(m_files, [&](const auto& item) {
        return item.first.starts_with(prefix) && !found.contains(item.first);
    });
    if (erased > 0) {
        m_changed = true;
    }
}

void UsageIndex::drop_missing() {
    settle();
    // A file is dropped only when exists() says it is gone without an error; when the check fails
    // the entry is kept.
    const auto erased = std::erase_if(m_files, [](const auto& item) {
        std::error_code error;
        return !fs::exists(item.first, error) && !error;
    });
    if (erased > 0) {
        m_changed = true;
    }
}

fs::path usage_index_path(const fs::path& home) {
    return utils::config_dir(home) / "cache" / "usage-index";
}

}  // namespace tallyhawk::data
