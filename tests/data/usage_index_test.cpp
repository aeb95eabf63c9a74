#include "tallyhawk/data/usage_index.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support/temp_home.h"
#include "tallyhawk/data/aggregator.h"
#include "tallyhawk/data/analysis.h"
#include "tallyhawk/data/reader.h"
#include "tallyhawk/utils/json.h"
#include "tallyhawk/utils/numbers.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace tallyhawk::data {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using utils::Json;

// 2025-06-20T12:00:00Z
constexpr std::int64_t NOW_EPOCH = 1'750'420'800;
const utils::Instant NOW{NOW_EPOCH * 1'000'000, 0};

// A small seeded generator (splitmix64): the same seed, the same sequence everywhere.
class Rng {
  public:
    explicit Rng(std::uint64_t seed) : m_state(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (m_state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // 0 .. n-1
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }

  private:
    std::uint64_t m_state;
};

std::string iso(std::int64_t epoch_ms, int offset_hours) {
    const utils::Instant instant{epoch_ms * 1000, offset_hours * 3600};
    return utils::to_iso(instant.with_offset(offset_hours * 3600));
}

// Claude Code style lines: prompts, responses logged as several copies (same ids, the real
// output count on the last), limit messages, lines without time, carried costs, other
// models, and the damage real logs show (cut lines, blank lines).
class LineMaker {
  public:
    explicit LineMaker(Rng& rng) : m_rng(rng) {}

    // The lines of one turn at `time` (epoch ms), advancing it.
    std::vector<std::string> turn(std::int64_t& time, const std::string& project) {
        std::vector<std::string> lines;
        const int offset = m_rng.chance(20) ? 2 : 0;
        Json user = {{"type", "user"}, {"cwd", project}, {"timestamp", iso(time, offset)}};
        user["message"] = {{"role", "user"}, {"content", "prompt " + std::to_string(m_next)}};
        lines.push_back(user.dump());
        const std::string id = std::to_string(m_next++);
        const std::array<const char*, 4> models = {"claude-sonnet-4-20250514",
                                                   "claude-opus-4-20250514",
                                                   "claude-3-5-haiku-20241022", "gpt-4o"};
        const std::string model = models[m_rng.below(models.size())];
        const std::int64_t input = static_cast<std::int64_t>(m_rng.below(5000));
        const std::int64_t cache_read = static_cast<std::int64_t>(m_rng.below(3)) * 1000;
        const std::size_t copies = 1 + m_rng.below(3);
        for (std::size_t c = 0; c < copies; ++c) {
            time += static_cast<std::int64_t>(m_rng.below(4000));
            const std::int64_t output =
                c + 1 == copies ? static_cast<std::int64_t>(m_rng.below(2000)) : 1;
            Json line = {{"type", "assistant"},
                         {"cwd", project},
                         {"requestId", "req_" + id},
                         {"timestamp", iso(time, offset)}};
            line["message"] = {{"id", "msg_" + id},
                               {"model", model},
                               {"usage",
                                {{"input_tokens", input},
                                 {"output_tokens", output},
                                 {"cache_read_input_tokens", cache_read}}}};
            if (m_rng.chance(10)) {
                line["costUSD"] = 0.25;
                line["cost"] = m_rng.chance(50) ? Json(0.125) : Json("0.5");
            } else if (m_rng.chance(5)) {
                line["cost"] = Json::array({1});  // no number: no entry in "cached" mode
            }
            if (m_rng.chance(4)) {
                line.erase("timestamp");  // a copy without time: its key, no entry
            }
            lines.push_back(line.dump());
        }
        if (m_rng.chance(8)) {
            lines.push_back(Json{
                {"type", "system"},
                {"timestamp", iso(time + 1000, 0)},
                {"content", "Claude AI usage limit reached|" + std::to_string(NOW_EPOCH + 3600)}}
                                .dump());
        }
        if (m_rng.chance(5)) {
            Json synthetic = {{"type", "assistant"},
                              {"timestamp", iso(time + 2000, 0)},
                              {"isApiErrorMessage", true}};
            synthetic["message"] = {
                {"id", "syn_" + id},
                {"model", "<synthetic>"},
                {"content",
                 Json::array({{{"type", "text"}, {"text", "5-hour limit reached - resets 3pm"}}})},
                {"usage", {{"input_tokens", 0}, {"output_tokens", 0}}}};
            lines.push_back(synthetic.dump());
        }
        if (m_rng.chance(3)) {
            lines.push_back(R"({"type":"assistant","message":{"id":"cut)");  // cut short
        }
        if (m_rng.chance(3)) {
            lines.emplace_back();
        }
        time += static_cast<std::int64_t>(60'000 + m_rng.below(40 * 60'000));
        return lines;
    }

  private:
    Rng& m_rng;
    int m_next = 1;
};

struct LogState {
    std::string project;
    std::int64_t time_ms = 0;  // of the next turn
    std::string pending;       // the rest of a line written only in part
};

// A tree of session files below `root` that steps change the ways logs change.
class LogTree {
  public:
    LogTree(const fs::path& root, std::uint64_t seed) : m_root(root), m_rng(seed), m_lines(m_rng) {
        for (int i = 0; i < 4; ++i) {
            add_file();
        }
    }

    // One random change; returns what it was.
    std::string step() {
        if (m_files.empty()) {
            add_file();
            return "new file";
        }
        const std::string file = pick();
        switch (m_rng.below(13)) {
            case 0:
                add_file();
                return "new file";
            case 1:
                fs::remove(m_root / file);
                m_files.erase(file);
                return "deleted " + file;
            case 2:
                append_partial(file);
                return "partial line in " + file;
            case 3:
                truncate(file);
                return "truncated " + file;
            case 4:
                rewrite_same_size_and_time(file);
                return "rewrote " + file + " with the same size and time";
            case 5:
                replace_by_rename(file);
                return "replaced " + file + " by rename";
            case 6:
                append_text(file, m_rng.chance(50) ? "[1,2,3]\n" : "{\"bad\": \"\xff\"}\n");
                return "unusable line in " + file;
            case 7:
                truncate_and_grow(file);
                return "cut and written past its old end: " + file;
            case 8:
                return resume();
            default:
                append_turns(file, 1 + m_rng.below(3));
                return "appended to " + file;
        }
    }

    // New lines in a random file, as a session in use writes them.
    std::string grow() {
        if (m_files.empty()) {
            add_file();
            return "new file";
        }
        const std::string file = pick();
        append_turns(file, 1 + m_rng.below(2));
        return "appended to " + file;
    }

    // A resumed session: a new file that starts with copies of another's first lines.
    std::string resume() {
        if (m_files.empty()) {
            return grow();
        }
        const std::string from = pick();
        std::string text = testing::read_text(m_root / from);
        std::size_t cut = 0;
        for (std::size_t lines = 1 + m_rng.below(8); lines > 0 && cut != std::string::npos;
             --lines) {
            cut = text.find('\n', cut == 0 ? 0 : cut + 1);
        }
        text = text.substr(0, cut == std::string::npos ? text.size() : cut + 1);
        add_file(text);
        return "resumed " + from;
    }

    Rng& rng() { return m_rng; }

  private:
    std::string pick() {
        auto it = m_files.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(m_rng.below(m_files.size())));
        return it->first;
    }

    void add_file(const std::string& start = "") {
        const int project = static_cast<int>(m_rng.below(3));
        const std::string name =
            "-home-dev-p" + std::to_string(project) + "/s" + std::to_string(m_created++) + ".jsonl";
        LogState state;
        state.project = "/home/dev/p" + std::to_string(project);
        state.time_ms =
            (NOW_EPOCH - 300 * 3600 + static_cast<std::int64_t>(m_rng.below(290 * 3600))) * 1000;
        m_files[name] = state;
        fs::create_directories((m_root / name).parent_path());
        std::ofstream(m_root / name, std::ios::binary) << start;
        append_turns(name, 1 + m_rng.below(6));
    }

    void append_text(const std::string& file, const std::string& text) {
        LogState& state = m_files[file];
        std::ofstream out(m_root / file, std::ios::binary | std::ios::app);
        out << state.pending << text;
        state.pending.clear();
        out.close();
        set_time(file);
    }

    void append_turns(const std::string& file, std::size_t turns) {
        LogState& state = m_files[file];
        std::string text;
        for (std::size_t t = 0; t < turns; ++t) {
            for (const std::string& line : m_lines.turn(state.time_ms, state.project)) {
                text += line + "\n";
            }
        }
        append_text(file, text);
    }

    void append_partial(const std::string& file) {
        LogState& state = m_files[file];
        std::string text;
        for (const std::string& line : m_lines.turn(state.time_ms, state.project)) {
            text += line + "\n";
        }
        if (m_rng.chance(40)) {
            // A whole response line without its line end so far, which the rest then spoils.
            const std::size_t cut = text.find('\n', text.find('\n') + 1);
            append_text(file, text.substr(0, cut));
            state.pending = "}" + text.substr(cut);
            return;
        }
        const std::size_t cut = 1 + m_rng.below(text.size() - 1);
        append_text(file, text.substr(0, cut));
        state.pending = text.substr(cut);
    }

    // Shorter, then longer than before, with no read in between.
    void truncate_and_grow(const std::string& file) {
        const auto size = fs::file_size(m_root / file);
        truncate(file);
        while (fs::file_size(m_root / file) <= size) {
            append_turns(file, 1);
        }
    }

    void truncate(const std::string& file) {
        const fs::path path = m_root / file;
        const auto size = fs::file_size(path);
        fs::resize_file(path, size == 0 ? 0 : m_rng.below(size));
        m_files[file].pending.clear();
        set_time(file);
    }

    // Another byte where a token count is, the file's size and modification time kept.
    void rewrite_same_size_and_time(const std::string& file) {
        const fs::path path = m_root / file;
        std::string text = testing::read_text(path);
        const auto at = text.find("\"input_tokens\":");
        if (at == std::string::npos) {
            return;
        }
        char& digit = text[at + 15];
        digit = digit == '7' ? '8' : '7';
        const auto before = identity_of(path);
        const auto modified = fs::last_write_time(path);
        // A change shows in the change time once the clock has moved on: wait for that, as
        // any writer that is not this fast would.
        for (int attempt = 0; attempt < 200; ++attempt) {
            std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
            fs::last_write_time(path, modified);
            if (identity_of(path) != before) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    void replace_by_rename(const std::string& file) {
        const fs::path path = m_root / file;
        const fs::path temp = path.string() + ".new";
        fs::copy_file(path, temp);
        {
            std::ofstream out(temp, std::ios::binary | std::ios::app);
            out << "\n";
        }
        fs::rename(temp, path);
        set_time(file);
    }

    // As Claude Code leaves it: the modification time of the last line written.
    void set_time(const std::string& file) {
        using namespace std::chrono;
        const auto at = sys_time<milliseconds>(milliseconds(m_files[file].time_ms));
        fs::last_write_time(m_root / file, file_clock::from_sys(at));
    }

    fs::path m_root;
    Rng m_rng;
    LineMaker m_lines;
    std::map<std::string, LogState> m_files;
    int m_created = 0;
};

std::string describe_entries(const LoadResult& result) {
    std::ostringstream out;
    for (const core::UsageEntry& e : result.entries) {
        out << e.timestamp.utc_us << '/' << e.timestamp.offset_s << ' ' << e.input_tokens << ' '
            << e.output_tokens << ' ' << e.cache_creation_tokens << ' ' << e.cache_read_tokens
            << ' ' << std::hexfloat << e.cost_usd << ' ' << e.model << ' ' << e.message_id << ' '
            << e.request_id << ' ' << e.project << ' ' << e.source.to_json().dump() << '\n';
    }
    if (result.raw_lines) {
        for (const Json& raw : *result.raw_lines) {
            out << raw.dump() << '\n';
        }
    }
    return out.str();
}

// What the compact history keeps of each entry, of entries read in full and of the history.
void compact_line(std::ostringstream& out, const utils::Instant& time, const core::TokenCounts& t,
                  double cost, std::string_view model, std::string_view project) {
    out << time.utc_us << '/' << time.offset_s << ' ' << t.input_tokens << ' ' << t.output_tokens
        << ' ' << t.cache_creation_tokens << ' ' << t.cache_read_tokens << ' ' << std::hexfloat
        << cost << ' ' << model << ' ' << project << '\n';
}

std::string compact_text(const std::vector<core::UsageEntry>& entries) {
    std::ostringstream out;
    for (const core::UsageEntry& e : entries) {
        compact_line(out, e.timestamp, core::token_counts(e), e.cost_usd, e.model.str(),
                     e.project.str());
    }
    return out.str();
}

std::string compact_text(const UsageHistory& history) {
    std::ostringstream out;
    for (const HistoryEntry& e : history.entries) {
        compact_line(out, e.timestamp(), history.tokens(e), e.cost_usd, history.texts[e.model],
                     history.texts[e.project]);
    }
    return out.str();
}

// The analysis without the figures that measure the run itself.
std::string stats_text(const AggregatedStats& stats) {
    std::ostringstream text;
    text.precision(17);
    text << stats.input_tokens << ' ' << stats.output_tokens << ' ' << stats.cache_creation_tokens
         << ' ' << stats.cache_read_tokens << ' ' << stats.cost << ' ' << stats.count;
    return text.str();
}

std::string rows_text(const std::vector<UsageRow>& rows) {
    std::string text;
    for (const UsageRow& row : rows) {
        text += row.period.period_key + ": " + stats_text(row.period.stats) + " [";
        for (const auto& [model, stats] : row.period.model_breakdowns) {
            text += model + ": " + stats_text(stats) + "; ";
        }
        text += "]\n";
    }
    return text;
}

std::string analysis_text(const AnalysisResult& result) {
    Json analysis = to_json(result);
    analysis["metadata"].erase("load_time_seconds");
    analysis["metadata"].erase("transform_time_seconds");
    return analysis.dump();
}

struct ReadConfig {
    std::optional<int> hours;
    core::CostMode mode = core::CostMode::AUTO;
    std::string filter = "all";
    std::string zone = "UTC";
    unsigned threads = 1;
    std::uint64_t range_bytes = std::uint64_t{32} << 20;
    std::uint64_t walk_read_bytes = std::uint64_t{1} << 20;
    // A history view summed from the compact history.
    std::string view = "daily";
    std::optional<int> reset_hour;
    UsageFilters row_filters;

    // A read of the tree below `root` with these settings at `now`, raw lines included.
    ReadOptions read_options(const fs::path& root, const utils::Instant& now) const {
        ReadOptions read;
        read.data_path = std::vector<std::string>{root.string()};
        if (hours) {
            read.hours_back = *hours;
        }
        read.mode = mode;
        read.include_raw = true;
        read.filter_models = filter;
        read.now = now;
        read.threads = threads;
        read.range_bytes = range_bytes;
        read.walk_read_bytes = walk_read_bytes;
        read.home = root;
        return read;
    }

    // The analysis of the tree below `root` with these settings at `now`.
    AnalyzeOptions analyze_options(const fs::path& root, const utils::Instant& now) const {
        AnalyzeOptions analyze;
        analyze.hours_back = hours;
        analyze.data_path = std::vector<std::string>{root.string()};
        analyze.filter_models = filter;
        analyze.now = now;
        analyze.timezone = zone;
        analyze.home = root;
        return analyze;
    }

    std::string text() const {
        return "hours " + (hours ? std::to_string(*hours) : std::string("all")) + ", mode " +
               std::string(core::to_string(mode)) + ", models " + filter + ", zone " + zone +
               ", threads " + std::to_string(threads) + ", ranges " + std::to_string(range_bytes) +
               ", read while walking " + std::to_string(walk_read_bytes) + ", view " + view +
               ", reset hour " + (reset_hour ? std::to_string(*reset_hour) : std::string("none")) +
               ", since " + row_filters.since.value_or("-") + ", project " +
               row_filters.project.value_or("-");
    }
};

ReadConfig random_config(Rng& rng) {
    const std::array<std::optional<int>, 5> hours = {std::nullopt, 4, 30, 192, 400};
    const std::array<const char*, 3> zones = {"UTC", "Asia/Tokyo", "America/New_York"};
    ReadConfig config;
    config.hours = hours[rng.below(hours.size())];
    config.mode = rng.chance(30) ? core::CostMode::CACHED : core::CostMode::AUTO;
    config.filter = rng.chance(30) ? "anthropic" : "all";
    config.zone = zones[rng.below(zones.size())];
    config.threads = rng.chance(50) ? 2 : 1;
    config.range_bytes = rng.chance(40) ? 600 : std::uint64_t{32} << 20;
    config.walk_read_bytes = rng.chance(50) ? 0 : std::uint64_t{1} << 20;
    const std::array<const char*, 4> views = {"daily", "weekly", "monthly", "projects"};
    config.view = views[rng.below(views.size())];
    if (rng.chance(50)) {
        config.reset_hour = static_cast<int>(rng.below(24));
    }
    if (rng.chance(20)) {
        config.row_filters.since = "2025-06-" + std::to_string(10 + rng.below(10));
    }
    if (rng.chance(20)) {
        config.row_filters.project = "p" + std::to_string(rng.below(3));
    }
    return config;
}

// Every result a run shows, read with the index and afresh, must be the same.
void expect_same_as_fresh(const fs::path& root, const std::shared_ptr<UsageIndex>& index,
                          const ReadConfig& config, const std::string& context) {
    ReadOptions read = config.read_options(root, NOW);
    const std::string fresh = describe_entries(load_usage_entries(read));
    read.usage_index = index;
    EXPECT_EQ(describe_entries(load_usage_entries(read)), fresh)
        << context << " (" << config.text() << "): entries and raw lines";

    AnalyzeOptions analyze = config.analyze_options(root, NOW);
    const std::string fresh_analysis = analysis_text(analyze_usage(analyze));
    analyze.usage_index = index;
    EXPECT_EQ(analysis_text(analyze_usage(analyze)), fresh_analysis)
        << context << " (" << config.text() << "): analysis and its limit messages";

    for (const char* view : {"daily", "monthly"}) {
        UsageAggregator aggregator(read.data_path, view, config.zone, 5, config.filter);
        RowQuery query;
        query.view = view;
        const std::string fresh_rows = rows_text(aggregator.rows(aggregator.load_entries(), query));
        aggregator.set_usage_index(index);
        EXPECT_EQ(rows_text(aggregator.rows(aggregator.load_entries(), query)), fresh_rows)
            << context << " (" << config.text() << "): " << view << " rows";
    }

    // The compact history after the read's cut-off holds what the entries hold.
    ReadOptions compact = config.read_options(root, NOW);
    compact.include_raw = false;
    const std::string fresh_compact = compact_text(load_usage_entries(compact).entries);
    EXPECT_EQ(compact_text(load_usage_history(compact)), fresh_compact)
        << context << " (" << config.text() << "): compact history read afresh";
    compact.usage_index = index;
    EXPECT_EQ(compact_text(load_usage_history(compact)), fresh_compact)
        << context << " (" << config.text() << "): compact history through the index";

    // The compact whole history gives the entries' rows, read afresh and through the index.
    UsageAggregator aggregator(read.data_path, config.view, config.zone, config.reset_hour,
                               config.filter);
    RowQuery query;
    query.view = config.view;
    query.filters = config.row_filters;
    const std::string fresh_rows = rows_text(aggregator.rows(aggregator.load_entries(), query));
    EXPECT_EQ(rows_text(aggregator.rows(aggregator.load_history(), query)), fresh_rows)
        << context << " (" << config.text() << "): rows of the history read afresh";
    aggregator.set_usage_index(index);
    EXPECT_EQ(rows_text(aggregator.rows(aggregator.load_history(), query)), fresh_rows)
        << context << " (" << config.text() << "): rows of the history through the index";
}

TEST(UsageIndexProperty, ReadsWithTheIndexEqualFreshReadsThroughRandomChanges) {
    for (const std::uint64_t seed : {1u, 2u, 3u}) {
        TempDir dir;
        const fs::path root = dir.path() / "projects";
        const fs::path index_file = dir.path() / "cache" / "usage-index";
        LogTree tree(root, seed);
        auto index = std::make_shared<UsageIndex>();
        index->set_racy_window(std::chrono::nanoseconds{0});
        for (int step = 0; step < 30; ++step) {
            const std::string change = step == 0 ? "start" : tree.step();
            const std::string context =
                "seed " + std::to_string(seed) + ", step " + std::to_string(step) + ": " + change;
            for (int c = 0; c < 2; ++c) {
                expect_same_as_fresh(root, index, random_config(tree.rng()), context);
            }
            if (tree.rng().chance(30)) {  // a later run: the index comes from its file
                ASSERT_TRUE(index->save(index_file));
                index = tree.rng().chance(50) ? UsageIndex::load(index_file)
                                              : UsageIndex::load_in_background(index_file);
                index->set_racy_window(std::chrono::nanoseconds{0});
                EXPECT_FALSE(index->changed());
            }
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

// A read that stops merging along the walk at a file with bytes to read (with no bytes to
// read while walking, at the first) still reads it from where the index ends and indexes it
// again, as one that reads it while walking does.
TEST(UsageIndexReads, AGrownFileIsIndexedAgainWhereverTheWalkStops) {
    for (const std::uint64_t walk_read_bytes : {std::uint64_t{0}, std::uint64_t{1} << 20}) {
        TempDir dir;
        const fs::path log = dir.path() / "projects" / "p" / "s.jsonl";
        fs::create_directories(log.parent_path());
        Rng rng(5);
        LineMaker maker(rng);
        std::int64_t time = (NOW_EPOCH - 3600) * 1000;
        const auto append_turn = [&] {
            std::ofstream out(log, std::ios::app);
            for (const std::string& line : maker.turn(time, "/p")) {
                out << line << '\n';
            }
        };
        ReadOptions options;
        options.data_path = std::vector<std::string>{(dir.path() / "projects").string()};
        options.now = NOW;
        options.walk_read_bytes = walk_read_bytes;
        const auto index = std::make_shared<UsageIndex>();
        index->set_racy_window(std::chrono::nanoseconds{0});
        options.usage_index = index;
        append_turn();
        load_usage_entries(options);
        append_turn();
        load_usage_entries(options);
        const IndexedFile* indexed = index->find(log.string());
        ASSERT_NE(indexed, nullptr) << walk_read_bytes;
        EXPECT_EQ(indexed->identity.size, fs::file_size(log)) << walk_read_bytes;
    }
}

// The next `now` of a window read: mostly later, often with the cut-off just past the first
// copy of a response (its later copies then make the entry), sometimes the next refresh of a
// dashboard, sometimes earlier.
utils::Instant next_now(const utils::Instant& now, int hours, const LoadResult& last, Rng& rng) {
    const auto window = std::chrono::hours{hours};
    const auto cutoff = now - window;
    if (rng.chance(20)) {
        return now + std::chrono::seconds{10};
    }
    if (rng.chance(50)) {
        std::vector<utils::Instant> later;
        for (const core::UsageEntry& entry : last.entries) {
            if (cutoff < entry.timestamp) {
                later.push_back(entry.timestamp);
            }
        }
        if (!later.empty()) {
            const utils::Instant first_copy =
                later[rng.below(std::min<std::size_t>(later.size(), 5))];
            return (first_copy + std::chrono::microseconds{1} + window).as_utc();
        }
    }
    if (rng.chance(10)) {
        return now - std::chrono::hours{1};
    }
    return now + std::chrono::milliseconds{static_cast<std::int64_t>(rng.below(3 * 3600'000))};
}

TEST(ReadMemoProperty, WindowReadsEqualFreshReadsAsTheClockMovesAndLogsChange) {
    for (const std::uint64_t seed : {4u, 5u, 6u, 7u}) {
        TempDir dir;
        const fs::path root = dir.path() / "projects";
        LogTree tree(root, seed);
        auto index = std::make_shared<UsageIndex>();
        index->set_racy_window(std::chrono::nanoseconds{0});
        auto memo = std::make_shared<ReadMemo>();
        utils::Instant now = NOW - std::chrono::hours{150};
        ReadConfig config;
        LoadResult held;  // the last window the memo built
        int same_windows = 0;
        int followed_windows = 0;
        auto analysis_memo = std::make_shared<AnalysisMemo>();
        int same_analyses = 0;
        for (int step = 0; step < 100; ++step) {
            if (step % 25 == 0) {  // other settings: the memo starts afresh
                const std::array<int, 3> hours = {4, 30, 192};
                config = random_config(tree.rng());
                config.hours = hours[tree.rng().below(hours.size())];
                held = LoadResult{};  // its entries were filtered by the old settings
            }
            const std::size_t roll = tree.rng().below(100);
            const std::string change = roll < 55   ? tree.grow()
                                       : roll < 65 ? tree.resume()
                                       : roll < 85 ? tree.step()
                                                   : "no change";
            ReadOptions read = config.read_options(root, now);
            const LoadResult fresh = load_usage_entries(read);
            read.usage_index = index;
            read.memo = memo;
            read.held_window = held.window;
            LoadResult got = load_usage_entries(read);
            if (got.same_as_held && (got.held_from || !got.entries.empty())) {
                // The held window less its entries before held_from, with the new ones.
                EXPECT_FALSE(got.raw_lines);
                if (got.held_from) {
                    std::erase_if(held.entries, [&](const core::UsageEntry& entry) {
                        return entry.timestamp < *got.held_from;
                    });
                }
                for (core::UsageEntry& entry : got.entries) {
                    const auto at = std::upper_bound(
                        held.entries.begin(), held.entries.end(), entry,
                        [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; });
                    held.entries.insert(at, std::move(entry));
                }
                held.window = got.window;
                ++followed_windows;
            } else if (got.same_as_held) {
                EXPECT_TRUE(got.entries.empty() && !got.raw_lines);
                EXPECT_EQ(got.window, held.window);
                ++same_windows;
            } else {
                held = std::move(got);
            }
            EXPECT_EQ(describe_entries(held), describe_entries(fresh))
                << "seed " << seed << ", step " << step << ": " << change << " (" << config.text()
                << ", now " << utils::to_iso(now) << ")";

            // The dashboard's analysis: blocks without entries, from the memo of the last.
            AnalyzeOptions analyze = config.analyze_options(root, now);
            analyze.block_entries = false;
            const std::string fresh_analysis = analysis_text(analyze_usage(analyze));
            analyze.usage_index = index;
            analyze.memo = analysis_memo;
            const std::optional<std::uint64_t> last_window = analysis_memo->window;
            EXPECT_EQ(analysis_text(analyze_usage(analyze)), fresh_analysis)
                << "seed " << seed << ", step " << step << ": analysis after " << change << " ("
                << config.text() << ", now " << utils::to_iso(now) << ")";
            same_analyses += last_window && analysis_memo->window == last_window ? 1 : 0;
            if (::testing::Test::HasFailure()) {
                return;
            }
            now = next_now(now, *config.hours, fresh, tree.rng());
        }
        EXPECT_GT(memo->files_reused, 0u) << "seed " << seed << ": the memo was never used";
        EXPECT_GT(same_windows, 0) << "seed " << seed << ": no window was found unchanged";
        EXPECT_GT(followed_windows, 0)
            << "seed " << seed << ": no window only lost its start or gained new responses";
        EXPECT_GT(same_analyses, 0) << "seed " << seed << ": no analysis came from the memo";
    }
}

// Copies of one response across files and around the cut-off, with the file read first in
// its own data directory: what counts is what a fresh read counts, also when the memo
// serves the second read.
TEST(ReadMemoCopies, TheMemoCountsCopiesAsAFreshRead) {
    const auto line = [](const std::string& at, int output, double cost) {
        Json copy = {
            {"type", "assistant"}, {"requestId", "req_k"}, {"timestamp", at}, {"cost", cost}};
        copy["message"] = {{"id", "msg_k"},
                           {"model", "claude-sonnet-4-20250514"},
                           {"usage", {{"input_tokens", 10}, {"output_tokens", output}}}};
        return copy.dump() + "\n";
    };
    const std::string bad = "[1,2,3]\n";
    // The second read's window starts half a second after t1.
    const std::string t1 = "2025-06-20T10:00:00Z";
    const std::string t2 = "2025-06-20T10:00:05Z";
    const std::string t3 = "2025-06-20T10:00:06Z";
    const struct {
        const char* name;
        std::string first;     // the file in the first data directory
        std::string second;    // the file in the second one
        std::string expected;  // time, output tokens and cost of each entry of the second read
    } cases[] = {
        {"a longer copy in a file that fails does not count", line(t2, 1, 0.1),
         line(t3, 900, 0.9) + bad, "2025-06-20T10:00:05+00:00 1 0.1\n"},
        {"a key taken by a file that fails has no entry", line(t2, 5, 0.1) + bad, line(t3, 7, 0.2),
         ""},
        {"of equal copies the first counts", line(t2, 5, 0.1) + line(t3, 5, 0.3), "",
         "2025-06-20T10:00:05+00:00 5 0.1\n"},
        {"the cut-off between copies leaves the later one", line(t1, 1, 0.1), line(t2, 50, 0.5),
         "2025-06-20T10:00:05+00:00 50 0.5\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::vector<std::string> paths = {(dir.path() / "a").string(),
                                                (dir.path() / "b").string()};
        fs::create_directories(paths[0]);
        fs::create_directories(paths[1]);
        std::ofstream(fs::path(paths[0]) / "s.jsonl", std::ios::binary) << c.first;
        std::ofstream(fs::path(paths[1]) / "s.jsonl", std::ios::binary) << c.second;
        ReadOptions read;
        read.data_path = paths;
        read.hours_back = 1;
        read.mode = core::CostMode::CACHED;
        read.now = utils::Instant{(NOW_EPOCH - 2 * 3600 + 1800) * 1'000'000, 0};
        read.home = dir.path();
        read.usage_index = std::make_shared<UsageIndex>();
        read.usage_index->set_racy_window(std::chrono::nanoseconds{0});
        read.memo = std::make_shared<ReadMemo>();
        load_usage_entries(read);
        // The second read: half a second after the first copy has left the window.
        read.now = utils::Instant{(NOW_EPOCH - 3600) * 1'000'000 + 500'000, 0};
        const LoadResult with_memo = load_usage_entries(read);
        EXPECT_EQ(read.memo->files_reused, 2u) << c.name;
        read.usage_index = nullptr;
        read.memo = nullptr;
        const LoadResult fresh = load_usage_entries(read);
        std::string summary;
        for (const core::UsageEntry& entry : fresh.entries) {
            summary += utils::to_iso(entry.timestamp) + " " + std::to_string(entry.output_tokens) +
                       " " + utils::format_fixed(entry.cost_usd, 1) + "\n";
        }
        EXPECT_EQ(summary, c.expected) << c.name;
        EXPECT_EQ(describe_entries(with_memo), describe_entries(fresh)) << c.name;
    }
}

// A memo that starts afresh (other settings) never hands out a window's number again: a
// caller still holding a window of the old settings must get the new one built.
TEST(ReadMemoWindows, NumbersAreNotGivenTwiceAcrossFreshStarts) {
    TempDir dir;
    const fs::path root = dir.path() / "projects";
    LogTree tree(root, 11);
    auto index = std::make_shared<UsageIndex>();
    index->set_racy_window(std::chrono::nanoseconds{0});
    ReadConfig config;
    config.hours = 400;
    ReadOptions read = config.read_options(root, NOW);
    read.usage_index = index;
    read.memo = std::make_shared<ReadMemo>();
    const LoadResult first = load_usage_entries(read);
    read.mode = core::CostMode::CACHED;  // other settings: the memo starts afresh
    const LoadResult other = load_usage_entries(read);
    EXPECT_NE(other.window, first.window);
    read.held_window = first.window;
    const LoadResult again = load_usage_entries(read);
    EXPECT_FALSE(again.same_as_held);
    read.usage_index = nullptr;
    read.memo = nullptr;
    EXPECT_EQ(describe_entries(again), describe_entries(load_usage_entries(read)));
}

// A dashboard's analyses of the logs below `home`/projects over the last `hours`, each
// beside a fresh analysis of the same moment.
class DashboardAnalyses {
  public:
    DashboardAnalyses(const fs::path& home, int hours) {
        m_options.hours_back = hours;
        m_options.data_path = std::vector<std::string>{(home / "projects").string()};
        m_options.home = home;
        m_options.block_entries = false;
        m_index->set_racy_window(std::chrono::nanoseconds{0});
    }

    // The text of the dashboard's analysis at `now` and of a fresh one.
    std::pair<std::string, std::string> at(const utils::Instant& now) {
        m_options.now = now;
        m_options.usage_index = nullptr;
        m_options.memo = nullptr;
        const std::string fresh = analysis_text(analyze_usage(m_options));
        m_options.usage_index = m_index;
        m_options.memo = m_memo;
        return {analysis_text(analyze_usage(m_options)), fresh};
    }

    const AnalysisMemo& memo() const { return *m_memo; }

  private:
    AnalyzeOptions m_options;
    std::shared_ptr<UsageIndex> m_index = std::make_shared<UsageIndex>();
    std::shared_ptr<AnalysisMemo> m_memo = std::make_shared<AnalysisMemo>();
};

// Refreshes of a dashboard that bring nothing new take the last analysis's blocks; what
// depends on the time (the active block, its burn rate and projection) is as a fresh
// analysis has it, up to and past the block's end.
TEST(AnalysisMemo, RefreshesWithNothingNewFollowTheClock) {
    TempDir dir;
    const fs::path root = dir.path() / "projects";
    fs::create_directories(root / "p");
    {
        std::ofstream out(root / "p" / "s.jsonl", std::ios::binary);
        for (int minute = 0; minute < 40; minute += 10) {
            Json line = {{"type", "assistant"},
                         {"requestId", "req_" + std::to_string(minute)},
                         {"timestamp", utils::to_iso(NOW + std::chrono::minutes{minute})}};
            line["message"] = {{"id", "msg_" + std::to_string(minute)},
                               {"model", "claude-sonnet-4-20250514"},
                               {"usage", {{"input_tokens", 100}, {"output_tokens", 50}}}};
            out << line.dump() << '\n';
        }
    }
    DashboardAnalyses dashboard(dir.path(), 192);
    std::optional<std::uint64_t> first_window;
    const std::chrono::seconds refreshes[] = {std::chrono::hours{1}, std::chrono::seconds{3610},
                                              std::chrono::seconds{5 * 3600 - 5},
                                              std::chrono::seconds{5 * 3600 + 5}};
    for (const std::chrono::seconds after : refreshes) {
        const auto [dashboard_text, fresh_text] = dashboard.at(NOW + after);
        EXPECT_EQ(dashboard_text, fresh_text) << after.count() << " s after the first request";
        first_window = first_window.value_or(dashboard.memo().window.value_or(0));
        EXPECT_EQ(dashboard.memo().window, first_window) << "the window changed";
    }
}

// A dashboard's window loses responses at its start as the clock moves, and gains new ones at
// its end. Responses leaving (whole, or some of their copies) only rebuild the first block,
// new responses only the last blocks; a limit message leaving or coming, a first block that
// starts an hour later, or a later copy of a response already held build all blocks again.
// Each analysis equals a fresh one.
TEST(AnalysisMemo, WindowsChangingAtTheirEndsRebuildOnlyTheBlocksThere) {
    TempDir dir;
    const fs::path log = dir.path() / "projects" / "p" / "s.jsonl";
    fs::create_directories(log.parent_path());
    const auto response = [](int minute, int output = 50) {
        std::string lines;
        for (const int copy : {0, 1}) {  // the later copy holds the whole output
            Json line = {{"type", "assistant"},
                         {"requestId", "req_" + std::to_string(minute)},
                         {"timestamp", utils::to_iso(NOW + std::chrono::minutes{minute} +
                                                     std::chrono::seconds{copy})}};
            line["message"] = {
                {"id", "msg_" + std::to_string(minute)},
                {"model", minute < 60 ? "claude-sonnet-4-20250514" : "claude-opus-4-20250514"},
                {"usage", {{"input_tokens", 100 + minute}, {"output_tokens", copy ? output : 10}}}};
            lines += line.dump() + '\n';
        }
        return lines;
    };
    const auto limit = [](int minute) {
        return Json{{"type", "system"},
                    {"timestamp", utils::to_iso(NOW + std::chrono::minutes{minute})},
                    {"content", "Claude AI usage limit reached|1750460000"}}
                   .dump() +
               '\n';
    };
    {
        std::ofstream out(log, std::ios::binary);
        for (const int minute : {0, 10, 20, 50, 70, 80, 200, 320}) {
            out << response(minute);
        }
        out << limit(30) << limit(640);  // the second falls in no block yet
    }
    DashboardAnalyses dashboard(dir.path(), 10);
    const auto at = [](int minutes, int millis = 0) {
        return std::chrono::hours{10} + std::chrono::minutes{minutes} +
               std::chrono::milliseconds{millis};
    };
    const struct {
        std::chrono::milliseconds after;  // the cut-off lies this far after the first response
        std::string appended;
        bool rebuilt;
        const char* what;
    } refreshes[] = {
        {at(-60), "", true, "the first analysis"},
        {at(5), "", false, "the first response left whole"},
        {at(10, 500), "", false, "the cut-off between two copies"},
        {at(11), "", false, "the second copy of the response it cut left"},
        {at(25), "", false, "the third response left whole"},
        {at(40), "", true, "the limit message left"},
        {at(41), "", false, "nothing left"},
        {at(55), "", true, "the first block starts an hour later"},
        {at(56), response(330), false, "a new response joined the last block"},
        {at(57), response(650), false, "a new response opened a block after a gap"},
        {at(58), response(650, 90), true, "a later copy of a response held came"},
        {at(59), limit(660), true, "a limit message came"},
        {at(71), response(670) + response(900), false, "a response left, two came"},
    };
    for (const auto& refresh : refreshes) {
        std::ofstream(log, std::ios::binary | std::ios::app) << refresh.appended;
        const auto [dashboard_text, fresh_text] = dashboard.at(NOW + refresh.after);
        EXPECT_EQ(dashboard_text, fresh_text) << refresh.what;
        EXPECT_EQ(dashboard.memo().rebuilt, refresh.rebuilt) << refresh.what;
    }
}

// A refresh changes the last analysis in place before it knows whether following it will do.
// When that fails and the full read that takes over fails too, nothing half changed may be
// followed by the next refresh: it equals a fresh analysis.
TEST(AnalysisMemo, ARefreshThatFailsLeavesNothingHalfChangedToFollow) {
    TempDir dir;
    const fs::path log = dir.path() / "projects" / "p" / "s.jsonl";
    fs::create_directories(log.parent_path());
    const auto response = [](int minute, int output) {
        Json line = {{"type", "assistant"},
                     {"requestId", "req_" + std::to_string(minute)},
                     {"timestamp", utils::to_iso(NOW + std::chrono::minutes{minute})}};
        line["message"] = {{"id", "msg_" + std::to_string(minute)},
                           {"model", "claude-sonnet-4-20250514"},
                           {"usage", {{"input_tokens", 100}, {"output_tokens", output}}}};
        return line.dump() + '\n';
    };
    // The first block holds 0, 30 and 200; the second starts at 320.
    std::ofstream(log, std::ios::binary)
        << response(0, 10) << response(30, 10) << response(200, 10) << response(320, 10);
    AnalyzeOptions options;
    options.hours_back = 10;
    options.data_path = std::vector<std::string>{(dir.path() / "projects").string()};
    options.home = dir.path();
    options.block_entries = false;
    options.now = NOW + std::chrono::hours{6};
    const auto fresh = [&] {
        AnalyzeOptions alone = options;
        alone.usage_index = nullptr;
        alone.memo = nullptr;
        return analysis_text(analyze_usage(alone));
    };
    const auto index = std::make_shared<UsageIndex>();
    index->set_racy_window(std::chrono::nanoseconds{0});
    options.usage_index = index;
    options.memo = std::make_shared<AnalysisMemo>();
    analyze_usage(options);

    // The response at 0 leaves the window, which changes the first block; one at 310 comes
    // before the last block's end, which cannot be followed; the read after that fails.
    options.now = NOW + std::chrono::hours{10} + std::chrono::minutes{10};
    std::ofstream(log, std::ios::binary | std::ios::app) << response(310, 10);
    int reports = 0;
    options.progress = [&reports](const utils::Progress& progress) {
        if (progress.complete() && ++reports == 2) {
            throw std::runtime_error("the second read fails");
        }
    };
    EXPECT_THROW(analyze_usage(options), std::runtime_error);
    ASSERT_EQ(reports, 2) << "the refresh did not read twice";

    options.progress = nullptr;
    EXPECT_EQ(analysis_text(analyze_usage(options)), fresh());
}

// Copies of responses in several files: the cut-off leaves the first copies (each in a file
// of its own) and keeps the second ones (all in one file with no line that leaves). The
// analysis after the cut equals a fresh one, whichever file is read first.
TEST(AnalysisMemo, ACutOffBetweenCopiesInSeveralFilesEqualsAFreshAnalysis) {
    TempDir dir;
    const fs::path project = dir.path() / "projects" / "p";
    fs::create_directories(project);
    const auto copy = [](int response, std::chrono::seconds at, int output) {
        Json line = {{"type", "assistant"},
                     {"requestId", "req_" + std::to_string(response)},
                     {"timestamp", utils::to_iso(NOW + at)}};
        line["message"] = {{"id", "msg_" + std::to_string(response)},
                           {"model", "claude-sonnet-4-20250514"},
                           {"usage", {{"input_tokens", 100}, {"output_tokens", output}}}};
        return line.dump() + '\n';
    };
    std::ofstream(project / "early.jsonl", std::ios::binary) << copy(0, std::chrono::minutes{5}, 9);
    std::string second_copies;
    for (int response = 1; response <= 4; ++response) {
        const std::chrono::seconds at = std::chrono::minutes{10} + std::chrono::seconds{response};
        std::ofstream(project / ("first" + std::to_string(response) + ".jsonl"), std::ios::binary)
            << copy(response, at, 10);
        second_copies += copy(response, at + std::chrono::seconds{30}, 50 + response);
    }
    std::ofstream(project / "second.jsonl", std::ios::binary) << second_copies;

    DashboardAnalyses dashboard(dir.path(), 10);
    // Before any copy leaves, then past every first copy and before every second one.
    for (const auto after :
         {std::chrono::seconds{9 * 3600}, std::chrono::seconds{10 * 3600 + 10 * 60 + 20}}) {
        const auto [dashboard_text, fresh_text] = dashboard.at(NOW + after);
        EXPECT_EQ(dashboard_text, fresh_text) << after.count() << " s after the first response";
    }
}

// Records go out and come back as they were, whatever repeats between them.
TEST(StableHash, PartsGiveTheWholeHashAndEveryByteCounts) {
    std::string bytes(4096 + 45, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>((i * 131 + 7) & 0xff);
    }
    for (const std::size_t size : {0, 7, 8, 31, 32, 33, 100, 4096 + 45}) {
        const std::string_view whole = std::string_view(bytes).substr(0, size);
        const std::uint64_t expected = stable_hash(whole);
        for (const std::size_t part :
             {StableHasher::BLOCK, 2 * StableHasher::BLOCK, std::size_t{1024}}) {
            StableHasher hasher(size);
            std::size_t at = 0;
            for (; size - at >= part; at += part) {
                hasher.add_blocks(whole.substr(at, part));
            }
            const std::size_t blocks = (size - at) / StableHasher::BLOCK * StableHasher::BLOCK;
            hasher.add_blocks(whole.substr(at, blocks));
            EXPECT_EQ(hasher.finish(whole.substr(at + blocks)), expected)
                << size << " bytes in parts of " << part;
        }
        // Any byte changed, the length, or the seed: another hash.
        for (std::size_t i = 0; i < size; ++i) {
            std::string changed(whole);
            changed[i] = static_cast<char>(changed[i] ^ 1);
            EXPECT_NE(stable_hash(changed), expected) << size << " bytes, byte " << i;
        }
        EXPECT_NE(stable_hash(std::string(whole) + '\0'), expected) << size;
        EXPECT_NE(stable_hash(whole, 1), expected) << size;
    }
}

TEST(UsageIndexRecords, EncodedLinesDecodeToTheSameLines) {
    IndexedLine entry;
    entry.time = utils::Instant{NOW.utc_us, 7200};
    entry.key = "msg_1:req_1";
    entry.has_entry = true;
    entry.tokens = {10, 20, 30, 40};
    entry.carried = IndexedLine::Carried::value;
    entry.carried_value = 0.1;
    entry.model = "claude-sonnet-4-20250514";
    entry.project = "/home/dev/p";
    entry.message_id = "msg_1";
    entry.request_id = "req_1";
    IndexedLine copy = entry;  // a later copy: only its time and counts differ
    copy.time = utils::Instant{NOW.utc_us - 5, 0};
    copy.tokens.output_tokens = 99;
    copy.carried = IndexedLine::Carried::invalid;
    IndexedLine other_key = entry;  // a key that is not the ids
    other_key.key = "msg_1:req_2";
    other_key.time.reset();
    other_key.has_entry = false;
    IndexedLine candidate;
    candidate.candidate = true;
    candidate.raw = R"({"type":"system","content":"limit reached"})";
    const std::vector<IndexedLine> lines = {entry, copy, other_key, candidate, entry};

    std::string bytes;
    LineEncoder encoder(bytes);
    encoder.begin_segment();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i == 3) {
            encoder.begin_segment();  // a second range of the file
        }
        encoder.add(lines[i]);
    }
    LineDecoder decoder(bytes);
    IndexedLine back;
    for (const IndexedLine& line : lines) {
        ASSERT_TRUE(decoder.next(back));
        EXPECT_EQ(back.time.has_value(), line.time.has_value());
        if (line.time) {
            EXPECT_EQ(back.time->utc_us, line.time->utc_us);
            EXPECT_EQ(back.time->offset_s, line.time->offset_s);
        }
        EXPECT_EQ(back.key, line.key);
        EXPECT_EQ(back.has_entry, line.has_entry);
        if (line.has_entry) {
            EXPECT_EQ(back.tokens.output_tokens, line.tokens.output_tokens);
            EXPECT_EQ(back.tokens.cache_read_tokens, line.tokens.cache_read_tokens);
            EXPECT_EQ(back.carried, line.carried);
            EXPECT_EQ(back.model, line.model);
            EXPECT_EQ(back.project, line.project);
            EXPECT_EQ(back.message_id, line.message_id);
            EXPECT_EQ(back.request_id, line.request_id);
        }
        EXPECT_EQ(back.candidate, line.candidate);
        EXPECT_EQ(back.raw, line.raw);
    }
    EXPECT_FALSE(decoder.next(back));
    EXPECT_FALSE(decoder.failed());

    for (std::size_t cut = 1; cut < bytes.size(); ++cut) {  // a cut stream stops safely
        LineDecoder cut_decoder(std::string_view(bytes).substr(0, cut));
        while (cut_decoder.next(back)) {
        }
    }
}

// A log tree, the index file its first read left, and what a fresh read gives.
class BadIndexFile : public ::testing::Test {
  protected:
    void SetUp() override {
        LogTree tree(dir.path() / "projects", 7);
        for (int i = 0; i < 5; ++i) {
            tree.step();
        }
        options.data_path = std::vector<std::string>{(dir.path() / "projects").string()};
        options.include_raw = true;
        options.now = NOW;
        fresh = describe_entries(load_usage_entries(options));
        auto first = std::make_shared<UsageIndex>();
        options.usage_index = first;
        load_usage_entries(options);
        good = first->encode();
        file = usage_index_path(dir.path());
    }

    TempDir dir;
    ReadOptions options;
    std::string fresh;
    std::string good;
    fs::path file;
};

TEST_F(BadIndexFile, EachGivesTheFreshNumbersAndIsRebuilt) {
    std::string newer = good;
    newer[8] = static_cast<char>(newer[8] + 1);  // the version, checksum made right again
    const std::uint64_t checksum =
        index_checksum(std::string_view(newer).substr(0, newer.size() - 8));
    for (int i = 0; i < 8; ++i) {
        newer[newer.size() - 8 + i] = static_cast<char>((checksum >> (8 * i)) & 0xff);
    }
    std::string corrupted = good;
    corrupted[corrupted.size() / 2] = static_cast<char>(corrupted[corrupted.size() / 2] ^ 0x20);
    const struct {
        const char* name;
        std::optional<std::string> bytes;  // nullopt: no file
    } cases[] = {
        {"missing", std::nullopt},
        {"zero-length", std::string()},
        {"truncated", good.substr(0, good.size() / 2)},
        {"corrupted", corrupted},
        {"foreign", std::string(R"({"entries": []})")},
        {"newer version", newer},
        {"valid", good},
    };
    for (const bool background : {false, true}) {
        for (const auto& c : cases) {
            const std::string name =
                std::string(c.name) + (background ? ", in the background" : "");
            fs::remove(file);
            if (c.bytes) {
                fs::create_directories(file.parent_path());
                std::ofstream(file, std::ios::binary) << *c.bytes;
            }
            // Loaded in the background, the read is the first to use the index.
            const auto index =
                background ? UsageIndex::load_in_background(file) : UsageIndex::load(file);
            ASSERT_NE(index, nullptr) << name;
            if (!background) {
                EXPECT_EQ(index->size() != 0, std::string(c.name) == "valid") << name;
            }
            options.usage_index = index;
            EXPECT_EQ(describe_entries(load_usage_entries(options)), fresh) << name;
            EXPECT_EQ(index->changed(), std::string(c.name) != "valid") << name << ": rebuilt";
            EXPECT_TRUE(index->save(file)) << name;
            EXPECT_EQ(UsageIndex::load(file)->encode(), good) << name << ": rebuilt";
        }
    }
}

TEST_F(BadIndexFile, AnUnwritableCacheCostsOnlyTheWrite) {
    // The cache directory is a file: nothing can be written below it.
    fs::create_directories(file.parent_path().parent_path());
    std::ofstream(file.parent_path(), std::ios::binary) << "not a directory";
    const auto index = UsageIndex::load(file);
    options.usage_index = index;
    EXPECT_EQ(describe_entries(load_usage_entries(options)), fresh);
    EXPECT_FALSE(index->save(file));
    EXPECT_EQ(describe_entries(load_usage_entries(options)), fresh);  // still in memory
    EXPECT_EQ(testing::read_text(file.parent_path()), "not a directory");
}

TEST_F(BadIndexFile, AnIndexKeptForLongDoesNotDependOnItsFile) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << good;
    const auto index = UsageIndex::load(file);
    ASSERT_NE(index->size(), 0u);
    index->keep_own_copy();
    {
        // Overwritten in place, not replaced: whatever still refers to the file sees this.
        std::fstream same(file, std::ios::binary | std::ios::in | std::ios::out);
        same << std::string(good.size(), 'x');
    }
    EXPECT_EQ(index->encode(), good);
    options.usage_index = index;
    EXPECT_EQ(describe_entries(load_usage_entries(options)), fresh);
}

TEST_F(BadIndexFile, RecordsReadTheSameAfterTheirPagesAreGivenBack) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << good;
    const struct {
        const char* name;
        std::shared_ptr<UsageIndex> (*make)(const fs::path&, const std::string&);
    } cases[] = {
        {"mapped from its file",
         [](const fs::path& from, const std::string&) { return UsageIndex::load(from); }},
        {"decoded from bytes in memory",
         [](const fs::path&, const std::string& bytes) { return UsageIndex::decode(bytes); }},
        {"kept as its own copy",
         [](const fs::path& from, const std::string&) {
             auto index = UsageIndex::load(from);
             index->keep_own_copy();
             return index;
         }},
    };
    for (const auto& c : cases) {
        const auto index = c.make(file, good);
        ASSERT_NE(index, nullptr) << c.name;
        options.usage_index = index;
        EXPECT_EQ(describe_entries(load_usage_entries(options)), fresh) << c.name;
        index->release_loaded_pages();
        EXPECT_EQ(index->encode(), good) << c.name;
        EXPECT_EQ(describe_entries(load_usage_entries(options)), fresh) << c.name;
    }
}

TEST_F(BadIndexFile, FilesThatVanishedAreDroppedWhenWritten) {
    const auto index = UsageIndex::decode(good);
    ASSERT_NE(index, nullptr);
    const std::size_t before = index->size();
    ASSERT_GT(before, 1u);
    fs::remove_all(dir.path() / "projects" / "-home-dev-p0");
    fs::remove_all(dir.path() / "projects" / "-home-dev-p1");
    ASSERT_TRUE(index->save(file));
    EXPECT_LT(UsageIndex::load(file)->size(), before);
}

}  // namespace
}  // namespace tallyhawk::data
