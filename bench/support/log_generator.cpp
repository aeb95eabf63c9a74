/*
 * Writes a directory of JSONL session logs that approaches a byte target and is fully determined
 * by the seed and now. generate_log_tree picks projects and asks plan_sessions for time spans and
 * byte budgets sorted by start. It writes each session through write_session, which may split off
 * a sub-agent file and may resume from the project's previous session. Each file is a FileWriter
 * driven by a SessionWriter that times lines by how much of its budget is written, and both add to
 * one shared GeneratedTree of totals. Every choice comes from Random in a fixed order, so
 * reordering calls changes the output.
 */
#include "support/log_generator.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tallyhawk::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t MS_PER_SECOND = 1000;
constexpr std::int64_t MS_PER_MINUTE = 60 * MS_PER_SECOND;
constexpr std::int64_t MS_PER_HOUR = 60 * MS_PER_MINUTE;
constexpr std::int64_t MS_PER_DAY = 24 * MS_PER_HOUR;

// xoshiro256** seeded through splitmix64: fixed output for a seed on every platform,
// unlike the standard distributions.
class Random {
  public:
    // Fills the four state words with successive splitmix64 outputs from an advancing seed, so
    // neighbouring seeds give unrelated states.
    explicit Random(std::uint64_t seed) {
        for (auto& word : m_state) {
            seed += 0x9e3779b97f4a7c15ULL;
            std::uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            word = z ^ (z >> 31);
        }
    }

    std::uint64_t next() {
        // The result is taken from state word 1 before the state is advanced.
        const std::uint64_t result = rotl(m_state[1] * 5, 7) * 9;
        const std::uint64_t t = m_state[1] << 17;
        m_state[2] ^= m_state[0];
        m_state[3] ^= m_state[1];
        m_state[1] ^= m_state[2];
        m_state[0] ^= m_state[3];
        m_state[2] ^= t;
        m_state[3] = rotl(m_state[3], 45);
        return result;
    }

    // Uniform in [0, bound).
    std::uint64_t below(std::uint64_t bound) { return bound == 0 ? 0 : next() % bound; }
    // Uniform in [low, high].
    std::int64_t between(std::int64_t low, std::int64_t high) {
        // Both ends are included: between(5, 40) is 5 plus below(36), so 5 to 40.
        return low + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(high - low) + 1));
    }
    // The top 53 bits scaled by 2^-53 give a double in [0, 1) that is always exactly
    // representable.
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    bool chance(double probability) { return unit() < probability; }

    // Log-normal with the given median; Box-Muller on our own uniforms.
    double lognormal(double median, double sigma) {
        // u1 is kept at least 1e-12 so log never sees 0. The Box-Muller normal has median 0, so
        // exp(sigma * normal) has median 1 and the result has the given median: lognormal(180,
        // 1.0) falls below 180 half the time.
        const double u1 = std::max(unit(), 1e-12);
        const double u2 = unit();
        const double normal = std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
        return median * std::exp(sigma * normal);
    }

    // Index drawn uniformly with below(N).
    template <typename T, std::size_t N>
    const T& pick(const std::array<T, N>& items) {
        return items[below(N)];
    }

  private:
    // Called here only with 7 and 45.
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::array<std::uint64_t, 4> m_state{};
};

constexpr std::array<std::string_view, 24> WORDS = {
    "parser", "buffer",  "render", "config", "session", "token",  "stream", "window",
    "cache",  "report",  "ledger", "widget", "schema",  "bridge", "vector", "signal",
    "queue",  "handler", "socket", "sample", "filter",  "thread", "format", "module"};
// Multi-byte UTF-8 words, so cuts into the pool must look for character starts.
constexpr std::array<std::string_view, 8> ODD_WORDS = {"café",  "naïve", "→",      "日本語",
                                                       "Größe", "∙",     "résumé", "✓"};
constexpr std::array<std::string_view, 10> PUNCTUATION = {"(",  ");", " = ", " {",   "}",
                                                          "\"", "::", ", ",  " -> ", "<>"};

// A few hundred KB of code-like text (newlines, tabs, quotes, some non-ASCII) that tool
// results, prompts and responses are cut from.
class TextPool {
  public:
    // Seeded with seed XOR a constant, so the pool's draws come from a stream apart from the
    // generator's own Random for the same seed. It grows by whole code lines until it holds at
    // least 256 KiB.
    explicit TextPool(std::uint64_t seed) {
        Random rng(seed ^ 0x5eedf00dULL);
        while (m_text.size() < 256 * 1024) {
            append_code_line(rng);
        }
    }

    // Appends about `bytes` bytes of the pool, JSON-escaped, never splitting a character.
    void append_escaped(std::string& out, Random& rng, std::uint64_t bytes) const {
        // Picks a random start, snaps it to a character start, and takes up to the remaining byte
        // count, capped at the pool's end and snapped back as well. When snapping leaves nothing
        // it draws again. Counts are pool bytes before escaping, so the output grows by the
        // escapes. With 500 bytes asked and a start 120 bytes before the pool's end, it takes 120
        // and then 380 from a new start.
        while (bytes > 0) {
            std::size_t begin = rng.below(m_text.size());
            begin = char_start(begin);
            std::size_t end = std::min<std::size_t>(m_text.size(), begin + bytes);
            end = char_start(end);
            if (end <= begin) {
                continue;
            }
            escape_into(out, std::string_view(m_text).substr(begin, end - begin));
            bytes -= std::min<std::uint64_t>(bytes, end - begin);
        }
    }

  private:
    // A line is 0 to 3 tabs and 3 to 11 words. Each word is odd (4%) or plain, and is followed by
    // punctuation (35%) or a space.
    void append_code_line(Random& rng) {
        const auto indent = rng.below(4);
        m_text.append(indent, '\t');
        const auto words = 3 + rng.below(9);
        for (std::uint64_t i = 0; i < words; ++i) {
            if (rng.chance(0.04)) {
                m_text += rng.pick(ODD_WORDS);
            } else {
                m_text += rng.pick(WORDS);
            }
            m_text += rng.chance(0.35) ? rng.pick(PUNCTUATION) : " ";
        }
        m_text += '\n';
    }

    // Moves back to the first byte of the UTF-8 character holding `index`.
    std::size_t char_start(std::size_t index) const {
        // Continuation bytes have top bits 10. An index at the text's size is returned unchanged,
        // and serves as the end of a cut.
        while (index > 0 && index < m_text.size() &&
               (static_cast<unsigned char>(m_text[index]) & 0xC0) == 0x80) {
            --index;
        }
        return index;
    }

    // Quote, backslash, newline and tab are the only characters escaped. They are also the only
    // ones the pool holds that JSON strings forbid raw.
    static void escape_into(std::string& out, std::string_view text) {
        for (const char c : text) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    out += c;
            }
        }
    }

    std::string m_text;
};

// Appends length characters drawn from the 62-character alphabet after prefix.
void append_id(std::string& out, Random& rng, std::string_view prefix, int length) {
    static constexpr std::string_view ALPHABET =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    out += prefix;
    for (int i = 0; i < length; ++i) {
        out += ALPHABET[rng.below(ALPHABET.size())];
    }
}

// 32 hex digits with dashes before digits 8, 12, 16 and 20 give the 8-4-4-4-12 layout. Digit 12 is
// fixed to 4 and digit 16 is one of 8, 9, a or b, matching a version 4 UUID.
std::string make_uuid(Random& rng) {
    static constexpr std::string_view HEX = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) {
            text += '-';
        }
        if (i == 12) {
            text += '4';
        } else if (i == 16) {
            text += HEX[8 + rng.below(4)];
        } else {
            text += HEX[rng.below(16)];
        }
    }
    return text;
}

std::string make_hex(Random& rng, int digits) {
    static constexpr std::string_view HEX = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < digits; ++i) {
        text += HEX[rng.below(16)];
    }
    return text;
}

// ISO 8601 in UTC with milliseconds: 0 ms gives 1970-01-01T00:00:00.000Z.
void append_timestamp(std::string& out, std::int64_t ms) {
    using namespace std::chrono;
    const sys_time<milliseconds> time{milliseconds{ms}};
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> clock{time - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(date.year()),
                  unsigned(date.month()), unsigned(date.day()), int(clock.hours().count()),
                  int(clock.minutes().count()), int(clock.seconds().count()),
                  int(clock.subseconds().count()));
    out += text;
}

// "3pm" or "3:40pm" for the wall time `ms` shifted by `offset_hours`.
std::string clock_text(std::int64_t ms, int offset_hours) {
    // 15:40 UTC with offset 0 gives 3:40pm, and midnight gives 12am. The double modulo keeps the
    // minute of day non-negative for times before the epoch.
    const std::int64_t local = ms + offset_hours * MS_PER_HOUR;
    const auto minute_of_day = ((local % MS_PER_DAY) + MS_PER_DAY) % MS_PER_DAY / MS_PER_MINUTE;
    const auto hour = static_cast<int>(minute_of_day / 60);
    const auto minute = static_cast<int>(minute_of_day % 60);
    const int hour12 = hour % 12 == 0 ? 12 : hour % 12;
    const char* suffix = hour < 12 ? "am" : "pm";
    char text[16];
    if (minute == 0) {
        std::snprintf(text, sizeof text, "%d%s", hour12, suffix);
    } else {
        std::snprintf(text, sizeof text, "%d:%02d%s", hour12, minute, suffix);
    }
    return text;
}

// Shifts by offset_hours before taking the date, so a late-evening UTC time with offset 9 shows
// the next day, for example Mar 6 instead of Mar 5.
std::string month_day_text(std::int64_t ms, int offset_hours) {
    using namespace std::chrono;
    static constexpr std::array<const char*, 12> MONTHS = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const sys_time<milliseconds> time{milliseconds{ms + offset_hours * MS_PER_HOUR}};
    const year_month_day date{floor<days>(time)};
    return std::string(MONTHS[unsigned(date.month()) - 1]) + " " +
           std::to_string(unsigned(date.day()));
}

// 90 minutes in ms floors to 60 minutes. The double modulo rounds down for negative values as
// well.
std::int64_t floor_hour(std::int64_t ms) {
    return ms - ((ms % MS_PER_HOUR) + MS_PER_HOUR) % MS_PER_HOUR;
}

// Sets the access and modification times to the same instant, split into whole seconds and
// nanoseconds.
void set_mtime(const fs::path& file, std::int64_t ms) {
    timespec times[2];
    times[0].tv_sec = static_cast<time_t>(ms / MS_PER_SECOND);
    times[0].tv_nsec = static_cast<long>(ms % MS_PER_SECOND) * 1000000L;
    times[1] = times[0];
    if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot set the modification time of " + file.string());
    }
}

// Buffered writer of one .jsonl file that counts what it writes.
class FileWriter {
  public:
    // Creates the parent directories and counts the file as soon as it opens. totals must outlive
    // the writer.
    FileWriter(const fs::path& path, GeneratedTree& totals) : m_path(path), m_totals(totals) {
        fs::create_directories(path.parent_path());
        m_file = std::fopen(path.c_str(), "wb");
        if (m_file == nullptr) {
            throw std::system_error(errno, std::generic_category(),
                                    "cannot create " + m_path.string());
        }
        ++m_totals.files;
    }
    ~FileWriter() {
        if (m_file != nullptr) {
            std::fclose(m_file);
        }
    }
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Lines collect in memory and are flushed in 4 MiB batches. m_written includes unflushed bytes
    // and each newline, and SessionWriter compares it with the budget.
    void add_line(std::string_view line) {
        m_buffer += line;
        m_buffer += '\n';
        m_written += line.size() + 1;
        ++m_totals.lines;
        if (m_buffer.size() >= (4u << 20)) {
            flush();
        }
    }
    std::uint64_t written() const { return m_written; }

    // Flushes, closes and stamps the file with its last line's time.
    void finish(std::int64_t last_ms) {
        flush();
        const int status = std::fclose(m_file);
        m_file = nullptr;
        if (status != 0) {
            throw std::system_error(errno, std::generic_category(),
                                    "cannot write " + m_path.string());
        }
        m_totals.bytes += m_written;
        set_mtime(m_path, last_ms);
    }

  private:
    // Throws on a short write. The buffer is cleared only when writing succeeds.
    void flush() {
        if (!m_buffer.empty() &&
            std::fwrite(m_buffer.data(), 1, m_buffer.size(), m_file) != m_buffer.size()) {
            throw std::system_error(errno, std::generic_category(),
                                    "cannot write " + m_path.string());
        }
        m_buffer.clear();
    }

    fs::path m_path;
    GeneratedTree& m_totals;
    std::FILE* m_file = nullptr;
    std::string m_buffer;
    std::uint64_t m_written = 0;
};

// A line kept for copying into a later resumed session, with the time it was written.
struct StoredLine {
    std::int64_t ms = 0;
    std::string text;
};

struct Project {
    std::string cwd;
    std::string dir_name;
    std::string branch;
    std::vector<StoredLine> recent_history;  // first lines of its latest session, for resumes
};

// project indexes the project list. budget is the target file size in bytes. seed starts the
// file's own Random, so a file's lines depend only on its plan and on what the generator passes
// in. active marks the session that is running now.
struct SessionPlan {
    std::size_t project = 0;
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    std::uint64_t budget = 0;
    bool active = false;
    bool with_limit = false;
    std::uint64_t seed = 0;
};

// count is the number of kinds, used as the bound when one is drawn.
enum class LimitKind {
    system_opus,
    system_wait,
    tool_result,
    synthetic_epoch,
    synthetic_five_hour,
    synthetic_session_zone,
    synthetic_limit_date,
    count
};

// The first model is listed twice, so it is picked a third of the time. MODELS.back() is the model
// that never writes thinking blocks.
constexpr std::array<std::string_view, 6> MODELS = {
    "claude-sonnet-4-5-20250929", "claude-sonnet-4-5-20250929", "claude-opus-4-5-20251101",
    "claude-opus-4-1-20250805",   "claude-sonnet-4-20250514",   "claude-haiku-4-5-20251001"};
constexpr std::array<std::string_view, 6> VERSIONS = {"1.0.98", "2.0.14", "2.0.31",
                                                      "2.0.37", "2.0.42", "2.0.55"};
constexpr std::array<std::string_view, 5> SYSTEM_TEXTS = {
    "Conversation compacted", "Running PostToolUse hooks\u2026", "Claude Code updated to 2.0.55",
    "Tool use interrupted by user", "Background task finished"};
constexpr std::array<std::string_view, 4> TOOLS = {"Read", "Bash", "Edit", "Grep"};

// Writes the lines of one session (or sub-agent) file, timing them by their share of
// the byte budget so that the file spans [start, end] and ends exactly at `end`.
class SessionWriter {
  public:
    // The envelope holds the fields every line shares (sidechain flag, cwd, session id, version
    // and branch, plus agent id for sub-agents) and is built once. The model and version are drawn
    // here, so the constructor's draws are part of the fixed order.
    SessionWriter(FileWriter& file, Random& rng, const TextPool& pool, GeneratedTree& totals,
                  const SessionPlan& plan, const Project& project, std::string session_id,
                  std::string agent_id)
        : m_file(file),
          m_rng(rng),
          m_pool(pool),
          m_totals(totals),
          m_plan(plan),
          m_model(rng.pick(MODELS)),
          m_last_ms(plan.start_ms) {
        m_envelope = ",\"isSidechain\":";
        m_envelope += agent_id.empty() ? "false" : "true";
        m_envelope += ",\"userType\":\"external\",\"cwd\":\"" + project.cwd +
                      "\",\"sessionId\":\"" + session_id + "\",\"version\":\"" +
                      std::string(rng.pick(VERSIONS)) + "\",\"gitBranch\":\"" + project.branch +
                      "\"";
        if (!agent_id.empty()) {
            m_envelope += ",\"agentId\":\"" + agent_id + "\"";
        }
    }

    // Earlier lines a resumed session starts with (kept verbatim, as Claude Code copies them).
    void copy_history(const std::vector<StoredLine>& history) {
        // Stops at the first stored line later than this session's start. Copied lines are not
        // kept for resumes, so this file's first lines are its own. count_copied adds their usage
        // lines to the totals, because emit does not.
        for (const auto& line : history) {
            if (line.ms > m_plan.start_ms) {
                break;
            }
            emit(line.text, false);
            count_copied(line.text);
        }
    }

    // Starts with a summary 20% of the time and writes turns until the budget is reached. A
    // session with a limit gets it once, after 70% of the budget: with 200 KiB, after 140 KiB. The
    // file therefore overshoots its budget by up to one turn and a final response.
    void write_body() {
        if (m_rng.chance(0.2)) {
            write_summary();
        }
        bool limit_written = false;
        while (m_file.written() < m_plan.budget) {
            write_turn();
            if (m_plan.with_limit && !limit_written && m_file.written() * 10 > m_plan.budget * 7) {
                write_limit();
                limit_written = true;
            }
        }
        // The last line is a response stamped exactly at the end of the session.
        m_forced_ms = m_plan.end_ms;
        write_response(false, 1);
    }

    std::int64_t last_ms() const { return m_last_ms; }
    const std::vector<StoredLine>& first_lines() const { return m_first_lines; }

  private:
    // Maps the share of the budget written onto [start, end]. Time never moves back, advances at
    // least min_step_ms unless capped at end_ms, and a forced time overrides both. With start 0,
    // end 90 min and half the budget written, planned is 45:00. If the last line was at 44:59.5
    // and the step is 2 s, the result is 45:01.5.
    std::int64_t next_time(std::int64_t min_step_ms) {
        if (m_forced_ms) {
            m_last_ms = std::max(m_last_ms, *m_forced_ms);
            return m_last_ms;
        }
        const double share =
            std::min(1.0, static_cast<double>(m_file.written()) /
                              static_cast<double>(std::max<std::uint64_t>(1, m_plan.budget)));
        const auto planned =
            m_plan.start_ms +
            static_cast<std::int64_t>(share * static_cast<double>(m_plan.end_ms - m_plan.start_ms));
        m_last_ms = std::min(m_plan.end_ms, std::max(m_last_ms + min_step_ms, planned));
        return m_last_ms;
    }

    // The first line's parent is null, and every later one points at the previous line's uuid,
    // which chains the lines.
    void begin_line(std::string& line) {
        line = "{\"parentUuid\":";
        if (m_parent.empty()) {
            line += "null";
        } else {
            line += '"' + m_parent + '"';
        }
        line += m_envelope;
    }

    // The new uuid becomes the parent of the next line. tail lands after the timestamp and before
    // the closing brace.
    void end_line(std::string& line, std::int64_t ms, std::string_view tail = {}) {
        m_parent = make_uuid(m_rng);
        line += ",\"uuid\":\"" + m_parent + "\",\"timestamp\":\"";
        append_timestamp(line, ms);
        line += '"';
        line += tail;
        line += '}';
    }

    // Keeps at most the first 30 lines, each stored with the time of the latest timestamped line.
    void emit(const std::string& line, bool keep_for_resume = true) {
        m_file.add_line(line);
        if (keep_for_resume && m_first_lines.size() < 30) {
            m_first_lines.push_back({m_last_ms, line});
        }
        maybe_write_noise();
    }

    // Counts copied assistant lines that are not synthetic, as write_response counts its own
    // lines. This is a plain text search of the line.
    void count_copied(std::string_view line) {
        if (line.find("\"type\":\"assistant\"") != std::string_view::npos &&
            line.find("\"<synthetic>\"") == std::string_view::npos) {
            ++m_totals.usage_lines;
        }
    }

    // Blank and truncated lines now and then, never after the closing response.
    void maybe_write_noise() {
        // About one blank line per 3000 emitted lines and one truncated line per 2500. None come
        // once the closing response is forced, so the last line is always that response.
        if (m_forced_ms) {
            return;
        }
        if (m_rng.chance(1.0 / 3000)) {
            m_file.add_line("");
        }
        if (m_rng.chance(1.0 / 2500)) {
            write_truncated_line();
        }
    }

    // A line cut short, as when Claude Code was stopped in the middle of a write.
    void write_truncated_line() {
        // The cut falls between byte 20 and the line's end and is moved back to a character start,
        // so the line stays valid UTF-8 but is never valid JSON. It uses begin_line without
        // end_line, so the uuid chain does not move.
        std::string line;
        begin_line(line);
        line += ",\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"";
        m_pool.append_escaped(line, m_rng, 200 + m_rng.below(400));
        std::size_t cut = 20 + m_rng.below(line.size() - 20);
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        line.resize(cut);
        m_file.add_line(line);
        ++m_totals.malformed_lines;
    }

    // Has no timestamp and no uuid, so it neither takes time nor enters the chain.
    void write_summary() {
        std::string line = "{\"type\":\"summary\",\"summary\":\"";
        line += m_rng.pick(WORDS);
        line += ' ';
        line += m_rng.pick(WORDS);
        line += " clean-up\",\"leafUuid\":\"" + make_uuid(m_rng) + "\"}";
        emit(line);
    }

    // A turn is a prompt and 1 to 10 rounds, each one response. Every round but the last uses a
    // tool and is followed by its result. A round also counts as last once the budget is spent,
    // ending the turn early. Each round has a 1 in 40 chance of a system line.
    void write_turn() {
        if (m_rng.chance(0.5)) {
            write_file_snapshot();
        }
        write_prompt();
        const auto rounds = 1 + m_rng.below(10);
        for (std::uint64_t round = 0; round < rounds; ++round) {
            const bool last = round + 1 == rounds || m_file.written() >= m_plan.budget;
            write_response(!last, last ? 1 : static_cast<int>(m_rng.below(2)));
            if (!last) {
                write_tool_result();
            }
            if (m_rng.chance(1.0 / 40)) {
                write_system_line();
            }
            if (last) {
                break;
            }
        }
    }

    // Uses a step of 0, so a snapshot can share the time of the line before it.
    void write_file_snapshot() {
        const std::string id = make_uuid(m_rng);
        std::string line = "{\"type\":\"file-history-snapshot\",\"messageId\":\"" + id +
                           "\",\"snapshot\":{\"messageId\":\"" + id +
                           "\",\"trackedFileBackups\":{},\"timestamp\":\"";
        append_timestamp(line, next_time(0));
        line += "\"},\"isSnapshotUpdate\":false}";
        emit(line);
    }

    // Prompt text has a median of about 190 bytes and comes at least 20 s after the previous line.
    void write_prompt() {
        std::string line;
        begin_line(line);
        line += ",\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"";
        m_pool.append_escaped(line, m_rng,
                              static_cast<std::uint64_t>(m_rng.lognormal(180, 1.0)) + 10);
        line += "\"}";
        end_line(line, next_time(20 * MS_PER_SECOND),
                 ",\"thinkingMetadata\":{\"level\":\"high\",\"disabled\":false,\"triggers\":[]}");
        emit(line);
    }

    // One API response, logged as one line per content block. Every copy repeats the ids
    // and the whole usage; only the last holds the real output count.
    void write_response(bool uses_tool, int text_blocks) {
        // Every line of one response shares the message id, request id, model and input counts.
        // 15% of responses use MODELS.back() whatever the session's model. The line count is text
        // blocks plus an optional thinking block plus a tool block: a tool round with thinking and
        // one text block writes thinking, text and tool_use. Only the last line has a stop reason
        // and the real output count; earlier lines get 1 to 12. Each line counts as a usage line,
        // and the response counts once.
        std::string message_id;
        append_id(message_id, m_rng, "msg_01", 22);
        std::string request_id;
        append_id(request_id, m_rng, "req_011C", 20);
        const std::string_view model = m_rng.chance(0.15) ? MODELS.back() : m_model;
        const auto cache_read = m_rng.between(8000, 160000);
        const auto cache_creation = m_rng.chance(0.3) ? m_rng.between(200, 24000) : 0;
        const auto input = m_rng.between(1, 12);
        const auto output = std::clamp<std::int64_t>(
            static_cast<std::int64_t>(m_rng.lognormal(260, 1.1)), 1, 32000);
        const bool thinking = model != MODELS.back() && m_rng.chance(0.5);
        const int blocks = text_blocks + (thinking ? 1 : 0) + (uses_tool ? 1 : 0);
        for (int block = 0; block < blocks; ++block) {
            const bool last = block + 1 == blocks;
            std::string line;
            begin_line(line);
            line += ",\"message\":{\"model\":\"";
            line += model;
            line += "\",\"id\":\"" + message_id +
                    "\",\"type\":\"message\",\"role\":\"assistant\",\"content\":[";
            if (block == 0 && thinking) {
                append_thinking_block(line);
            } else if (last && uses_tool) {
                append_tool_use_block(line);
            } else {
                append_text_block(line);
            }
            line += "],\"stop_reason\":";
            line += !last ? "null" : uses_tool ? "\"tool_use\"" : "\"end_turn\"";
            line += ",\"stop_sequence\":null,\"usage\":{\"input_tokens\":" + std::to_string(input) +
                    ",\"cache_creation_input_tokens\":" + std::to_string(cache_creation) +
                    ",\"cache_read_input_tokens\":" + std::to_string(cache_read) +
                    ",\"cache_creation\":{\"ephemeral_5m_input_tokens\":" +
                    std::to_string(cache_creation) +
                    ",\"ephemeral_1h_input_tokens\":0},\"output_tokens\":" +
                    std::to_string(last ? output : m_rng.between(1, 12)) +
                    ",\"service_tier\":\"standard\"}},\"requestId\":\"" + request_id +
                    "\",\"type\":\"assistant\"";
            end_line(line, next_time(block == 0 ? 2 * MS_PER_SECOND : 150));
            emit(line);
            ++m_totals.usage_lines;
        }
        ++m_totals.responses;
    }

    // The signature is Eu followed by 300 to 1199 alphabet characters.
    void append_thinking_block(std::string& line) {
        line += "{\"type\":\"thinking\",\"thinking\":\"";
        m_pool.append_escaped(line, m_rng, 200 + m_rng.below(1800));
        line += "\",\"signature\":\"";
        append_id(line, m_rng, "Eu", 300 + static_cast<int>(m_rng.below(900)));
        line += "\"}";
    }

    void append_text_block(std::string& line) {
        line += "{\"type\":\"text\",\"text\":\"";
        m_pool.append_escaped(line, m_rng,
                              static_cast<std::uint64_t>(m_rng.lognormal(300, 1.0)) + 20);
        line += "\"}";
    }

    // Sets m_tool and m_tool_id, which the following tool result, or a limit written as a tool
    // result, refers to.
    void append_tool_use_block(std::string& line) {
        m_tool = m_rng.pick(TOOLS);
        m_tool_id.clear();
        append_id(m_tool_id, m_rng, "toolu_01", 22);
        line += "{\"type\":\"tool_use\",\"id\":\"" + m_tool_id + "\",\"name\":\"";
        line += m_tool;
        line += "\",\"input\":{";
        if (m_tool == "Bash") {
            line += "\"command\":\"make test 2>&1 | tail -40\",\"description\":\"Run the tests\"";
        } else {
            line += "\"file_path\":\"" + source_path() + "\"";
        }
        line += "}}";
    }

    std::string source_path() {
        return "src/" + std::string(m_rng.pick(WORDS)) + "/" + std::string(m_rng.pick(WORDS)) +
               ".cpp";
    }

    // Usually a log-normal size with a median of 1500 bytes, capped at 200 KiB. In 1 of 1500
    // draws, and only when more than 2 MiB of budget is left, it is 1 to 6 MiB capped at half of
    // what is left: with 10 MiB left, min(5 MiB, 1 MiB + below(5 MiB)).
    std::uint64_t tool_result_size() {
        const auto left = m_plan.budget > m_file.written() ? m_plan.budget - m_file.written() : 0;
        if (m_rng.chance(1.0 / 1500) && left > (2u << 20)) {
            return std::min<std::uint64_t>(left / 2, (1u << 20) + m_rng.below(5u << 20));
        }
        return std::min<std::uint64_t>(200 * 1024,
                                       static_cast<std::uint64_t>(m_rng.lognormal(1500, 1.6)) + 1);
    }

    // The tool's output, in the message and again (for Read) in "toolUseResult".
    void write_tool_result() {
        // The text is escaped once and reused. For Read it appears twice, so such a line is about
        // twice the size. The reserve allows for growth from escapes.
        const auto size = tool_result_size();
        std::string text;
        text.reserve(size + size / 8);
        m_pool.append_escaped(text, m_rng, size);
        std::string line;
        begin_line(line);
        line +=
            ",\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"tool_use_id\":\"" +
            m_tool_id + "\",\"type\":\"tool_result\",\"content\":\"" + text + "\"}]}";
        std::string tail = ",\"toolUseResult\":";
        if (m_tool == "Read") {
            tail += "{\"type\":\"text\",\"file\":{\"filePath\":\"" + source_path() +
                    "\",\"content\":\"" + text +
                    "\",\"numLines\":" + std::to_string(1 + size / 40) +
                    ",\"startLine\":1,\"totalLines\":" + std::to_string(1 + size / 40) + "}}";
        } else {
            tail += "{\"stdout\":\"done\",\"stderr\":\"\",\"interrupted\":false,\"isImage\":false}";
        }
        end_line(line, next_time(300), tail);
        emit(line);
    }

    void write_system_line() {
        std::string line;
        begin_line(line);
        line += ",\"type\":\"system\",\"subtype\":\"informational\",\"content\":\"";
        line += m_rng.pick(SYSTEM_TEXTS);
        line += "\",\"isMeta\":false,\"level\":\"info\"";
        end_line(line, next_time(100));
        emit(line);
    }

    // Draws one of the seven kinds evenly. The reset falls 1 to 4 whole hours after the hour of
    // the limit line: a limit at 14:25 with a draw of 2 resets at 16:00. The session-zone kind
    // shows that reset plus 40 minutes at offset +1 and gives resetsAt 2400 s later, the same
    // moment. Half the time a non-limit API error follows, which limit_lines does not count.
    void write_limit() {
        const auto kind =
            static_cast<LimitKind>(m_rng.below(static_cast<std::uint64_t>(LimitKind::count)));
        const std::int64_t ms = next_time(MS_PER_SECOND);
        const std::int64_t reset_ms = floor_hour(ms) + m_rng.between(1, 4) * MS_PER_HOUR;
        const std::string reset_epoch = std::to_string(reset_ms / MS_PER_SECOND);
        switch (kind) {
            case LimitKind::system_opus:
                write_system_limit(ms, "Claude Opus limit reached, now using Sonnet 4.5");
                break;
            case LimitKind::system_wait:
                write_system_limit(ms, "Opus rate limit reached, please wait 30 minutes");
                break;
            case LimitKind::tool_result:
                write_tool_result_limit(ms, "Claude AI usage limit reached|" + reset_epoch);
                break;
            case LimitKind::synthetic_epoch:
                write_synthetic(ms, "Claude AI usage limit reached|" + reset_epoch, {});
                break;
            case LimitKind::synthetic_five_hour:
                write_synthetic(ms, "5-hour limit reached \u2219 resets " + clock_text(reset_ms, 0),
                                {});
                break;
            case LimitKind::synthetic_session_zone:
                write_synthetic(ms,
                                "You've hit your session limit \u00b7 resets " +
                                    clock_text(reset_ms + 40 * MS_PER_MINUTE, 1) +
                                    " (Europe/Berlin)",
                                std::to_string(reset_ms / MS_PER_SECOND + 2400));
                break;
            case LimitKind::synthetic_limit_date:
            // below(count) never returns count; it shares the last case so every enumerator is
            // handled.
            case LimitKind::count:
                write_synthetic(ms,
                                "You've hit your limit \u00b7 resets " +
                                    month_day_text(reset_ms, 9) + ", " + clock_text(reset_ms, 9) +
                                    " (Asia/Seoul)",
                                {});
                break;
        }
        ++m_totals.limit_lines;
        // Claude Code also writes API errors that are no limit.
        if (m_rng.chance(0.5)) {
            write_synthetic(next_time(MS_PER_SECOND),
                            "API Error: 529 "
                            "{\\\"type\\\":\\\"error\\\",\\\"error\\\":{\\\"type\\\":"
                            "\\\"overloaded_error\\\",\\\"message\\\":\\\"Overloaded\\\"}}",
                            {});
        }
    }

    void write_system_limit(std::int64_t ms, std::string_view text) {
        std::string line;
        begin_line(line);
        line += ",\"type\":\"system\",\"content\":\"";
        line += text;
        line += "\",\"isMeta\":false,\"level\":\"warning\"";
        end_line(line, ms);
        emit(line);
    }

    void write_tool_result_limit(std::int64_t ms, const std::string& text) {
        std::string line;
        begin_line(line);
        line +=
            ",\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"tool_use_id\":\"" +
            m_tool_id + "\",\"type\":\"tool_result\",\"content\":[{\"type\":\"text\",\"text\":\"" +
            text + "\"}],\"is_error\":true}]}";
        end_line(line, ms);
        emit(line);
    }

    // A synthetic assistant line with zero usage. count_copied skips these by the <synthetic>
    // model. resetsAt is added only when resets_at is non-empty.
    void write_synthetic(std::int64_t ms, const std::string& text, const std::string& resets_at) {
        std::string line;
        begin_line(line);
        line +=
            ",\"type\":\"assistant\",\"message\":{\"id\":\"" + make_uuid(m_rng) +
            "\",\"container\":null,\"model\":\"<synthetic>\",\"role\":\"assistant\","
            "\"stop_reason\":\"stop_sequence\",\"stop_sequence\":\"\",\"type\":\"message\","
            "\"usage\":{\"input_tokens\":0,\"output_tokens\":0,\"cache_creation_input_tokens\":0,"
            "\"cache_read_input_tokens\":0,\"server_tool_use\":{\"web_search_requests\":0},"
            "\"service_tier\":null},\"content\":[{\"type\":\"text\",\"text\":\"" +
            text + "\"}]}";
        std::string tail = ",\"isApiErrorMessage\":true";
        if (!resets_at.empty()) {
            tail += ",\"apiErrorParams\":{\"rate_limit_info\":{\"resetsAt\":" + resets_at + "}}";
        }
        end_line(line, ms, tail);
        emit(line);
    }

    // The references must outlive the writer. The initial tool id and tool name serve a
    // tool-result limit written before any tool_use.
    FileWriter& m_file;
    Random& m_rng;
    const TextPool& m_pool;
    GeneratedTree& m_totals;
    const SessionPlan& m_plan;
    std::string_view m_model;
    std::string m_envelope;
    std::string m_parent;
    std::string m_tool_id = "toolu_01start";
    std::string_view m_tool = "Read";
    std::int64_t m_last_ms;
    std::optional<std::int64_t> m_forced_ms;
    std::vector<StoredLine> m_first_lines;
};

// One project per 10 MiB of target, kept between 3 and 40: 300 MiB gives 30 and 1 GiB gives 40.
// Every seventh project, starting at index 3, lives under .config, so its directory name turns the
// dot into a dash as well. The index suffix keeps names distinct when words repeat.
std::vector<Project> make_projects(Random& rng, std::uint64_t total_bytes) {
    const auto count = std::clamp<std::uint64_t>(total_bytes / (10u << 20), 3, 40);
    std::vector<Project> projects;
    for (std::uint64_t i = 0; i < count; ++i) {
        Project project;
        const std::string name = std::string(rng.pick(WORDS)) + "-" + std::string(rng.pick(WORDS)) +
                                 "-" + std::to_string(i);
        project.cwd = i % 7 == 3 ? "/home/dev/.config/" + name : "/home/dev/code/" + name;
        project.dir_name = project.cwd;
        std::replace(project.dir_name.begin(), project.dir_name.end(), '/', '-');
        std::replace(project.dir_name.begin(), project.dir_name.end(), '.', '-');
        project.branch = rng.chance(0.6) ? "main" : "feature/" + std::string(rng.pick(WORDS));
        projects.push_back(std::move(project));
    }
    return projects;
}

// Log-normal with a median of 200 KiB, kept between 8 KiB and the larger of 64 KiB and a sixth of
// the total. For 300 MiB the cap is 50 MiB.
std::uint64_t session_budget(Random& rng, std::uint64_t total_bytes) {
    const double cap = std::max(64.0 * 1024, static_cast<double>(total_bytes) / 6);
    return static_cast<std::uint64_t>(
        std::clamp(rng.lognormal(200.0 * 1024, 1.6), 8.0 * 1024, cap));
}

// Session times: the newest session is running now (started an hour or two ago, its last
// line inside the current hour, a few seconds back); the others end at least two and a
// half hours before now, spread over the period.
std::vector<SessionPlan> plan_sessions(Random& rng, const GeneratorOptions& options,
                                       std::int64_t now_ms, std::size_t project_count) {
    // latest_end lies 5 to 40 s before now, but never before the start of the current hour.
    const std::int64_t period_start = now_ms - options.days_back * MS_PER_DAY;
    const std::int64_t latest_end =
        std::max(floor_hour(now_ms), now_ms - rng.between(5, 40) * MS_PER_SECOND);
    std::vector<SessionPlan> plans;
    // A single file is one active session spanning the whole period with the whole byte target.
    if (options.single_file) {
        plans.push_back(
            {0, period_start, latest_end, options.total_bytes, true, false, rng.next()});
        return plans;
    }
    std::uint64_t planned = 0;
    const std::uint64_t target = options.total_bytes > 4096 ? options.total_bytes - 4096 : 0;
    // Plans sessions until their budgets reach the target less 4096 bytes. The last budget is
    // trimmed to what remains, so the budgets sum to at most the target.
    while (planned < target) {
        SessionPlan plan;
        // Every project gets a session before projects repeat at random.
        plan.project = plans.size() < project_count ? plans.size() : rng.below(project_count);
        plan.budget = std::min(session_budget(rng, options.total_bytes), target - planned);
        plan.seed = rng.next();
        // The first plan is the active one. Its budget is at most a tenth of the target (8 KiB at
        // least), and it starts 60 to 120 minutes ago.
        if (plans.empty()) {
            plan.active = true;
            plan.budget = std::min(plan.budget, std::max<std::uint64_t>(target / 10, 8 * 1024));
            plan.start_ms = now_ms - rng.between(60, 120) * MS_PER_MINUTE;
            plan.end_ms = latest_end;
        } else {
            // Other sessions end at least 150 minutes before now and start anywhere in the period
            // up to a minute before that. Durations run from 5 minutes to 30 hours with a median
            // of 90 minutes. Only sessions that ended more than 6 hours ago can carry a limit, at
            // 3%.
            const std::int64_t last_end = now_ms - 150 * MS_PER_MINUTE;
            const auto duration =
                static_cast<std::int64_t>(std::clamp(rng.lognormal(90.0, 0.9), 5.0, 30.0 * 60) *
                                          static_cast<double>(MS_PER_MINUTE));
            plan.start_ms =
                period_start +
                rng.between(0, std::max<std::int64_t>(0, last_end - period_start - MS_PER_MINUTE));
            plan.end_ms = std::min(plan.start_ms + duration, last_end);
            plan.with_limit = plan.end_ms < now_ms - 6 * MS_PER_HOUR && rng.chance(0.03);
        }
        planned += plan.budget;
        plans.push_back(plan);
    }
    // Sorting by start makes sessions run in time order, which resumes depend on. With a period of
    // at least a day, other sessions start no later than 151 minutes ago, so the active one sorts
    // last.
    std::stable_sort(plans.begin(), plans.end(), [](const SessionPlan& a, const SessionPlan& b) {
        return a.start_ms < b.start_ms;
    });
    return plans;
}

// Each file gets its own Random from plan.seed. A resume copies the project's stored lines before
// the body. Only main session files replace the project's stored lines, so the next resume copies
// from the latest main session.
std::int64_t write_session_file(const fs::path& path, const SessionPlan& plan, Project& project,
                                const std::string& session_id, const std::string& agent_id,
                                const TextPool& pool, GeneratedTree& totals, bool resume) {
    Random rng(plan.seed);
    FileWriter file(path, totals);
    SessionWriter writer(file, rng, pool, totals, plan, project, session_id, agent_id);
    if (resume) {
        writer.copy_history(project.recent_history);
    }
    writer.write_body();
    file.finish(writer.last_ms());
    if (agent_id.empty()) {
        project.recent_history = writer.first_lines();
    }
    return writer.last_ms();
}

// The session id is drawn from the shared Random. A finished session of at least 40 KiB gets a
// sub-agent file 25% of the time. That file takes a fifth of the budget (200 KiB gives 40 KiB to
// the agent and 160 KiB to the session), spans 30% to 70% of the session's time, and never has a
// limit. Only a finished session of a project with stored lines can resume, at 15%.
void write_session(const fs::path& root, const SessionPlan& plan, Project& project, Random& rng,
                   const TextPool& pool, GeneratedTree& totals) {
    const std::string session_id = make_uuid(rng);
    const fs::path project_dir = root / project.dir_name;
    SessionPlan own = plan;
    if (!plan.active && plan.budget >= 40 * 1024 && rng.chance(0.25)) {
        SessionPlan agent = plan;
        agent.budget = plan.budget / 5;
        agent.with_limit = false;
        agent.start_ms = plan.start_ms + (plan.end_ms - plan.start_ms) * 3 / 10;
        agent.end_ms = plan.start_ms + (plan.end_ms - plan.start_ms) * 7 / 10;
        agent.seed = rng.next();
        own.budget -= agent.budget;
        const std::string agent_id = make_hex(rng, 8);
        write_session_file(
            project_dir / session_id / "subagents" / ("agent-" + agent_id + ".jsonl"), agent,
            project, session_id, agent_id, pool, totals, false);
    }
    const bool resume = !plan.active && !project.recent_history.empty() && rng.chance(0.15);
    write_session_file(project_dir / (session_id + ".jsonl"), own, project, session_id, {}, pool,
                       totals, resume);
}

// A small file with JSON values that are not objects between two good lines; readers drop
// it whole.
void write_broken_file(const fs::path& root, const Project& project, Random& rng, std::int64_t ms,
                       GeneratedTree& totals) {
    const fs::path path = root / project.dir_name / (make_uuid(rng) + ".jsonl");
    FileWriter file(path, totals);
    const auto good_line = [&](std::int64_t at) {
        std::string line =
            "{\"type\":\"user\",\"cwd\":\"" + project.cwd +
            "\",\"message\":{\"role\":\"user\",\"content\":\"hello\"},\"timestamp\":\"";
        append_timestamp(line, at);
        line += "\"}";
        return line;
    };
    file.add_line(good_line(ms));
    for (const std::string_view value : {"[1,2,3]", "\"stray text\"", "42", "null"}) {
        file.add_line(value);
        ++totals.malformed_lines;
    }
    file.add_line(good_line(ms + MS_PER_MINUTE));
    file.finish(ms + MS_PER_MINUTE);
}

// Creates the directory when it is missing and refuses one that holds anything, so stale files
// never mix into a tree.
void require_empty_directory(const fs::path& dir) {
    if (dir.empty()) {
        throw std::runtime_error("no output directory given");
    }
    fs::create_directories(dir);
    if (!fs::is_empty(dir)) {
        throw std::runtime_error("output directory is not empty: " + dir.string());
    }
}

}  // namespace

// now comes from the options or the clock. One shared Random drives all choices in a fixed order.
GeneratedTree generate_log_tree(const GeneratorOptions& options) {
    require_empty_directory(options.output_dir);
    GeneratedTree totals;
    totals.now = options.now.value_or(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
    const std::int64_t now_ms = totals.now * MS_PER_SECOND;
    Random rng(options.seed);
    const TextPool pool(options.seed);
    std::vector<Project> projects = make_projects(rng, options.total_bytes);
    // Sessions overshoot their budget by up to a turn; later ones give that back.
    std::uint64_t planned = 0;
    // totals.bytes grows as files finish, and beyond the budgets planned so far it is excess that
    // shrinks this plan, by at most half. With two 100 KiB plans and 110 KiB written for the
    // first, the second gets 90 KiB.
    for (auto plan : plan_sessions(rng, options, now_ms, projects.size())) {
        planned += plan.budget;
        const std::uint64_t excess =
            totals.bytes > planned - plan.budget ? totals.bytes - (planned - plan.budget) : 0;
        plan.budget -= std::min(excess, plan.budget / 2);
        write_session(options.output_dir, plan, projects[plan.project], rng, pool, totals);
    }
    // The broken file goes into the first project at the middle of the period.
    if (!options.single_file) {
        write_broken_file(options.output_dir, projects.front(), rng,
                          now_ms - options.days_back * MS_PER_DAY / 2, totals);
    }
    return totals;
}

// The Random and the pool are seeded with line_bytes, so the content is fixed for a given size.
// The plan's budget is 0 and the huge line is already written, so write_body adds at most a
// summary and then the closing response, 5 s before now. Totals are local and discarded.
void write_huge_line_file(const fs::path& file, std::uint64_t line_bytes, std::int64_t now) {
    const std::int64_t now_ms = now * MS_PER_SECOND;
    Random rng(line_bytes);
    const TextPool pool(line_bytes);
    Project project{"/home/dev/code/huge-line", "-home-dev-code-huge-line", "main", {}};
    SessionPlan plan{0, now_ms - 10 * MS_PER_MINUTE, now_ms - 5 * MS_PER_SECOND, 0, true, false, 7};
    GeneratedTree totals;
    FileWriter writer(file, totals);
    std::string line =
        "{\"parentUuid\":null,\"type\":\"user\",\"cwd\":\"" + project.cwd +
        "\",\"message\":{\"role\":\"user\",\"content\":[{\"tool_use_id\":\"toolu_01huge\","
        "\"type\":\"tool_result\",\"content\":\"";
    pool.append_escaped(line, rng, line_bytes);
    line += "\"}]},\"timestamp\":\"";
    append_timestamp(line, plan.start_ms);
    line += "\"}";
    writer.add_line(line);
    // A normal response after the huge line shows that reading went on past it.
    SessionWriter session(writer, rng, pool, totals, plan, project, make_uuid(rng), {});
    session.write_body();
    writer.finish(session.last_ms());
}

}  // namespace tallyhawk::bench
