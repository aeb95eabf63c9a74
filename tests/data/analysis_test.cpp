/*
 * Runs analyze_usage end to end on log trees written into temporary directories, then checks the
 * blocks, totals, limit messages, metadata and the warehouse file it keeps. Each test first
 * creates a TempHome and writes JSONL lines with LogTree. It then builds options through
 * options_for (fixed now, UTC, no look-back) and reads the result directly or through to_json and
 * write_json. assistant and tool_limit produce the two kinds of log line the tests need.
 * normalise_timings zeroes measured durations so whole results can be compared with expected text,
 * and warehouse tests read the stored JSON back after each run.
 */
#include "tallyhawk/data/analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_home.h"
#include "tallyhawk/utils/timezone.h"

namespace tallyhawk::data {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TempHome;
using utils::Instant;
using utils::Json;

// Dereferences the parse without a check, so only valid literals may be passed.
Instant utc(const std::string& iso) {
    return *utils::TimezoneHandler("UTC").parse_timestamp(iso);
}

// Runs the test with another working directory, so that relative data paths (and the
// accounts built from them) do not depend on where the tree lies.
class ScopedCurrentPath {
  public:
    // The previous directory is captured before the change, and the destructor restores it;
    // copying is deleted so the restore runs once. The working directory is process-wide, so
    // anything else running during the scope sees it too.
    explicit ScopedCurrentPath(const fs::path& path) : m_previous(fs::current_path()) {
        fs::current_path(path);
    }
    ~ScopedCurrentPath() { fs::current_path(m_previous); }
    ScopedCurrentPath(const ScopedCurrentPath&) = delete;
    ScopedCurrentPath& operator=(const ScopedCurrentPath&) = delete;

  private:
    fs::path m_previous;
};

// The measured durations cannot be fixed; after checking them they are set to 0.0.
void normalise_timings(AnalysisResult& result) {
    // A negative duration is reported as a failure, yet still zeroed, so the later comparison goes
    // on to check the rest of the result.
    for (double* value :
         {&result.metadata.load_time_seconds, &result.metadata.transform_time_seconds}) {
        EXPECT_GE(*value, 0.0);
        *value = 0.0;
    }
}

TEST(AnalyzeUsage, GoldenResultOfAFixtureTree) {
    // Inside the fixture directory the data paths work and personal stay relative, so the accounts
    // written into the golden JSON do not contain the checkout's location.
    const ScopedCurrentPath in_fixtures(testing::fixture_path("analysis/golden"));
    TempHome home;
    AnalyzeOptions options;
    options.data_path = std::vector<std::string>{"work", "personal"};
    options.now = utc("2025-06-20T13:00:00Z");
    options.timezone = "UTC";
    AnalysisResult result = analyze_usage(options);
    normalise_timings(result);
    const std::string expected =
        testing::read_text(testing::fixture_path("analysis/golden_result.json"));
    // The default write_json style is compared byte for byte, so any change of field order or
    // number formatting needs the golden file updated with it.
    EXPECT_EQ(utils::write_json(to_json(result)), expected);
}

// A log tree written line by line into a temporary directory.
class LogTree {
  public:
    // Each call reopens the file in append mode, so repeated calls add lines in call order. Parent
    // directories are not created: for a file under a subdirectory, make() must run first, or the
    // stream fails and the line is lost without an error.
    void add(const std::string& file, const Json& line) {
        std::ofstream out(m_dir.path() / file, std::ios::app);
        out << line.dump() << '\n';
    }
    std::string path() const { return m_dir.path().string(); }
    std::string path(const std::string& sub) const { return (m_dir.path() / sub).string(); }
    void make(const std::string& sub) const { fs::create_directories(m_dir.path() / sub); }

  private:
    TempDir m_dir;
};

// The request id is req- plus the message id, so reusing an id writes another copy of the same
// request, while a new id makes a new request. The model is fixed, and cache-read tokens default
// to zero.
Json assistant(const std::string& timestamp, const std::string& id, std::int64_t input,
               std::int64_t output, std::int64_t cache_read = 0) {
    return Json{{"type", "assistant"},
                {"timestamp", timestamp},
                {"requestId", "req-" + id},
                {"message",
                 {{"id", id},
                  {"model", "claude-sonnet-4-20250514"},
                  {"usage",
                   {{"input_tokens", input},
                    {"output_tokens", output},
                    {"cache_read_input_tokens", cache_read}}}}}};
}

// Builds a user line whose message content holds a tool_result. Its text is usage limit reached, a
// bar and the reset time in epoch seconds.
Json tool_limit(const std::string& timestamp, std::int64_t reset_epoch) {
    const std::string text = "usage limit reached|" + std::to_string(reset_epoch);
    return Json{
        {"type", "user"},
        {"timestamp", timestamp},
        {"message",
         {{"content", Json::array({Json{
                          {"type", "tool_result"},
                          {"content", Json::array({Json{{"type", "text"}, {"text", text}}})}}})}}}};
}

// now fixes which block is active and where any look-back window starts. hours_back is cleared, so
// every line is read unless a test sets it; the other options keep their defaults.
AnalyzeOptions options_for(const std::vector<std::string>& paths, const std::string& now) {
    AnalyzeOptions options;
    options.data_path = paths;
    options.now = utc(now);
    options.hours_back = std::nullopt;
    options.timezone = "UTC";
    return options;
}

std::vector<std::string> block_ids(const AnalysisResult& result) {
    std::vector<std::string> ids;
    for (const core::SessionBlock& block : result.blocks) {
        ids.push_back(block.id);
    }
    return ids;
}

// Absent times print as (none), so a failing comparison still shows which value was missing.
std::string iso(const std::optional<Instant>& time) {
    return time ? utils::to_iso(*time) : "(none)";
}

TEST(AnalyzeUsage, NoLogFiles) {
    TempHome home;
    LogTree tree;
    tree.make("empty");
    AnalyzeOptions options = options_for({tree.path("empty")}, "2025-06-20T12:00:00Z");
    // With the warehouse off, the run must leave the home directory untouched, which the last
    // check confirms.
    options.write_warehouse = false;
    AnalysisResult result = analyze_usage(options);
    normalise_timings(result);
    EXPECT_EQ(utils::write_json(to_json(result), utils::JsonStyle::compact),
              R"({"blocks": [], "metadata": {"generated_at": "2025-06-20T12:00:00+00:00", )"
              R"("hours_analyzed": "all", "entries_processed": 0, "blocks_created": 0, )"
              R"("limits_detected": 0, "load_time_seconds": 0.0, "transform_time_seconds": 0.0, )"
              R"("cache_used": true, "quick_start": false}, "entries_count": 0, )"
              R"("total_tokens": 0, "total_cost": 0})");
    EXPECT_FALSE(fs::exists(home.path() / ".tallyhawk"));
}

TEST(AnalyzeUsage, LookBackHoursReported) {
    TempHome home;
    LogTree tree;
    tree.add("a.jsonl", assistant("2025-06-20T10:05:00Z", "m1", 100, 50));
    tree.add("a.jsonl", assistant("2025-06-18T10:05:00Z", "m0", 100, 50));
    struct Case {
        const char* name;
        std::optional<int> hours_back;
        bool quick_start;
        std::optional<int> hours_analyzed;
        std::size_t entries;
    };
    // The entries are 2 and 50 hours before now. An absent or zero hours_back reads both and
    // reports no hour count. Quick start alone falls back to 24 hours and keeps only the recent
    // entry, while an explicit 96 wins over it.
    const Case cases[] = {
        {"absent reads everything", std::nullopt, false, std::nullopt, 2},
        {"zero reads everything", 0, false, std::nullopt, 2},
        {"quick start without hours", std::nullopt, true, 24, 1},
        {"quick start keeps given hours", 96, true, 96, 2},
        {"given hours", 24, false, 24, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnalyzeOptions options = options_for({tree.path()}, "2025-06-20T12:00:00Z");
        options.hours_back = c.hours_back;
        options.quick_start = c.quick_start;
        // The cache is off, so cache_used must be false in every case.
        options.use_cache = false;
        const AnalysisResult result = analyze_usage(options);
        EXPECT_EQ(result.metadata.hours_analyzed, c.hours_analyzed);
        EXPECT_EQ(result.metadata.entries_processed, c.entries);
        EXPECT_EQ(result.entries_count, c.entries);
        EXPECT_EQ(result.metadata.quick_start, c.quick_start);
        EXPECT_FALSE(result.metadata.cache_used);
    }
}

TEST(AnalyzeUsage, TotalsCountCacheTokensBlockTotalsDoNot) {
    TempHome home;
    LogTree tree;
    // This request has 1000 cache-read tokens on top of 100 input and 50 output.
    tree.add("a.jsonl", assistant("2025-06-20T10:05:00Z", "m1", 100, 50, 1000));
    tree.add("a.jsonl", assistant("2025-06-20T18:05:00Z", "m2", 10, 5));
    const AnalysisResult result = analyze_usage(options_for({tree.path()}, "2025-06-21T12:00:00Z"));
    // The 18:05 request lies after the 10:00 block ends, so a gap block sits between the two
    // request blocks.
    ASSERT_EQ(result.blocks.size(), 3u);
    EXPECT_EQ(result.blocks[0].input_output_tokens(), 150);
    EXPECT_EQ(result.blocks[2].input_output_tokens(), 15);
    // Block totals count only input and output (150 and 15). The result's total adds cache tokens:
    // 150 + 1000 + 15 = 1165. The gap adds no cost.
    EXPECT_EQ(result.total_tokens, 1165);
    EXPECT_DOUBLE_EQ(result.total_cost, result.blocks[0].cost_usd + result.blocks[2].cost_usd);
    const Json json = to_json(result);
    EXPECT_EQ(json["blocks"][0]["totalTokens"], 150);
    EXPECT_TRUE(json["total_cost"].is_number_float());
}

TEST(AnalyzeUsage, OnlyTheActiveBlockCarriesRateAndProjection) {
    TempHome home;
    LogTree tree;
    tree.add("a.jsonl", assistant("2025-06-20T04:10:00Z", "m1", 100, 50));
    // The requests at 10:30 carry no tokens, so the 10:29 request, although written last, is the
    // last entry of the active block.
    tree.add("a.jsonl", assistant("2025-06-20T10:00:00Z", "m2", 2000, 1000));
    tree.add("a.jsonl", assistant("2025-06-20T10:30:00Z", "m3", 0, 0, 0));  // no entry
    tree.add("a.jsonl", assistant("2025-06-20T10:30:00Z", "m4", 0, 0, 0));
    tree.add("a.jsonl", assistant("2025-06-20T10:29:00Z", "m5", 0, 1));
    const Json result = to_json(analyze_usage(options_for({tree.path()}, "2025-06-20T11:00:00Z")));
    ASSERT_EQ(result["blocks"].size(), 3u);
    const Json& done = result["blocks"][0];
    const Json& gap = result["blocks"][1];
    const Json& active = result["blocks"][2];
    EXPECT_FALSE(done["isActive"].get<bool>());
    // The finished block and the gap omit these keys entirely rather than writing null.
    for (const char* key : {"burnRate", "projection", "limitMessages"}) {
        EXPECT_FALSE(done.contains(key)) << key;
        EXPECT_FALSE(gap.contains(key)) << key;
    }
    ASSERT_TRUE(active["isActive"].get<bool>());
    // 3,001 tokens from 10:00 to 10:29.
    EXPECT_DOUBLE_EQ(active["burnRate"]["tokensPerMinute"].get<double>(), 3001.0 / 29);
    // Remaining minutes run from now (11:00) to the block's end at 15:00. The projected total adds
    // the rate times those 240 minutes to the 3,001 tokens so far, truncated to an integer.
    EXPECT_EQ(active["projection"]["remainingMinutes"], 240);
    EXPECT_EQ(active["projection"]["totalTokens"],
              static_cast<std::int64_t>(3001 + 3001.0 / 29 * 240));
    // Serialised key order is part of the format, and the list is exact, so adding, removing or
    // moving a field in to_json changes this expectation. limitMessages is absent because this
    // block has no limit message.
    std::vector<std::string> keys;
    for (const auto& item : active.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "id", "isActive", "isGap", "startTime", "endTime", "actualEndTime",
                        "tokenCounts", "totalTokens", "costUSD", "models", "perModelStats",
                        "sentMessagesCount", "durationMinutes", "usageLimitResetTime", "source",
                        "entries", "entries_count", "burnRate", "projection"}));
    // The gap block between 04:10 and 10:00.
    EXPECT_TRUE(gap["isGap"].get<bool>());
    EXPECT_TRUE(gap["actualEndTime"].is_null());
    EXPECT_EQ(gap["entries"], Json::array());
    EXPECT_EQ(gap["entries_count"], 0);
    // The duration is the 350 minutes from the last request at 04:10 to 10:00.
    EXPECT_DOUBLE_EQ(gap["durationMinutes"].get<double>(), 350.0);
}

TEST(AnalyzeUsage, LimitMessagesAttachInclusivelyAndTheLatestResetWins) {
    TempHome home;
    LogTree tree;
    // Blocks 10:00-15:00 and 15:00-20:00, no gap between them.
    tree.add("a.jsonl", assistant("2025-06-20T10:05:00Z", "m1", 100, 50));
    tree.add("a.jsonl", assistant("2025-06-20T14:30:00Z", "m2", 100, 50));
    tree.add("a.jsonl", assistant("2025-06-20T15:30:00Z", "m3", 100, 50));
    tree.add("a.jsonl", tool_limit("2025-06-20T11:00:00Z", 1750442400));  // resets 18:00
    tree.add("a.jsonl", tool_limit("2025-06-20T12:00:00Z", 1750438800));  // resets 17:00
    tree.add("a.jsonl", tool_limit("2025-06-20T15:00:00Z", 1750446000));  // resets 19:00
    const AnalysisResult result = analyze_usage(options_for({tree.path()}, "2025-06-20T16:00:00Z"));
    // The three messages are counted once each, even though the one at 15:00 is attached to both
    // blocks.
    EXPECT_EQ(result.metadata.limits_detected, 3u);
    ASSERT_EQ(result.blocks.size(), 2u);
    const core::SessionBlock& first = result.blocks[0];
    const core::SessionBlock& second = result.blocks[1];
    ASSERT_EQ(first.limit_messages.size(), 3u);
    EXPECT_EQ(iso(first.limit_messages[0].timestamp), "2025-06-20T11:00:00+00:00");
    EXPECT_EQ(iso(first.limit_messages[1].timestamp), "2025-06-20T12:00:00+00:00");
    // The message at 15:00 lies on both blocks' edge and is the latest of the first.
    EXPECT_EQ(iso(first.limit_messages[2].timestamp), "2025-06-20T15:00:00+00:00");
    // Here the latest message and the latest reset agree at 19:00; the next test separates the
    // two.
    EXPECT_EQ(iso(first.usage_limit_reset_time), "2025-06-20T19:00:00+00:00");
    ASSERT_EQ(second.limit_messages.size(), 1u);
    EXPECT_EQ(iso(second.usage_limit_reset_time), "2025-06-20T19:00:00+00:00");
    // A serialised limit message holds its type, timestamp, original text, reset time and a source
    // whose account is the log directory path as given.
    EXPECT_EQ(utils::write_json(to_json(result)["blocks"][1]["limitMessages"][0],
                                utils::JsonStyle::compact),
              R"({"type": "general_limit", "timestamp": "2025-06-20T15:00:00+00:00", )"
              R"("content": "usage limit reached|1750446000", )"
              R"("reset_time": "2025-06-20T19:00:00+00:00", "source": {"kind": )"
              R"("claude_code_jsonl", "account": ")" +
                  tree.path() + R"("}})");
}

TEST(AnalyzeUsage, ALaterMessageWinsOverAnEarlierOneWithALaterReset) {
    TempHome home;
    LogTree tree;
    tree.add("a.jsonl", assistant("2025-06-20T10:05:00Z", "m1", 100, 50));
    tree.add("a.jsonl", tool_limit("2025-06-20T11:00:00Z", 1750442400));  // resets 18:00
    tree.add("a.jsonl", tool_limit("2025-06-20T12:00:00Z", 1750438800));  // resets 17:00
    // Same time as the one before: the first of them counts.
    tree.add("a.jsonl", tool_limit("2025-06-20T12:00:00Z", 1750446000));  // resets 19:00
    // A later message without a reset time leaves the choice to those that have one.
    tree.add("a.jsonl", Json{{"type", "system"},
                             {"timestamp", "2025-06-20T13:00:00Z"},
                             {"content", "rate limited"}});
    const AnalysisResult result = analyze_usage(options_for({tree.path()}, "2025-06-20T16:00:00Z"));
    ASSERT_EQ(result.blocks.size(), 1u);
    const core::SessionBlock& block = result.blocks[0];
    // All four messages are kept in time order, including the system line, which counts as a limit
    // message without a reset time.
    ASSERT_EQ(block.limit_messages.size(), 4u);
    EXPECT_EQ(iso(block.limit_messages[0].reset_time), "2025-06-20T18:00:00+00:00");
    EXPECT_EQ(iso(block.limit_messages[1].reset_time), "2025-06-20T17:00:00+00:00");
    EXPECT_EQ(iso(block.limit_messages[2].reset_time), "2025-06-20T19:00:00+00:00");
    EXPECT_FALSE(block.limit_messages[3].reset_time);
    // The latest messages with a reset are the two at 12:00, and the first of them in file order
    // gives 17:00. That beats the earlier message's 18:00 and the tied one's 19:00, while the
    // 13:00 message without a reset is passed over.
    EXPECT_EQ(iso(block.usage_limit_reset_time), "2025-06-20T17:00:00+00:00");
}

TEST(AnalyzeUsage, LimitMessagesStayWithTheirOwnSource) {
    TempHome home;
    LogTree tree;
    // Each directory is its own source, so two requests in the same hour form two blocks.
    tree.make("a");
    tree.make("b");
    tree.add("a/x.jsonl", assistant("2025-06-20T10:05:00Z", "m1", 100, 50));
    tree.add("b/y.jsonl", assistant("2025-06-20T10:10:00Z", "m2", 100, 50));
    tree.add("b/y.jsonl", tool_limit("2025-06-20T11:00:00Z", 1750442400));
    const AnalysisResult result =
        analyze_usage(options_for({tree.path("a"), tree.path("b")}, "2025-06-20T16:00:00Z"));
    // A block id is the start time, a bar, the source kind, a colon and the account path; in this
    // run the block of a precedes the block of b.
    EXPECT_EQ(block_ids(result),
              (std::vector<std::string>{
                  "2025-06-20T10:00:00+00:00|claude_code_jsonl:" + tree.path("a"),
                  "2025-06-20T10:00:00+00:00|claude_code_jsonl:" + tree.path("b")}));
    // The limit in b attaches only to b's block, so a's block has neither messages nor a reset
    // time.
    EXPECT_TRUE(result.blocks[0].limit_messages.empty());
    EXPECT_FALSE(result.blocks[0].usage_limit_reset_time);
    EXPECT_EQ(result.blocks[1].limit_messages.size(), 1u);
}

TEST(AnalyzeUsage, ASyntheticLimitLineMarksTheActiveBlock) {
    TempHome home;
    LogTree tree;
    tree.add("a.jsonl", assistant("2025-06-20T10:05:00Z", "m1", 100, 50));
    // Only the first line of the fixture is read and parsed; its timestamp is replaced below so
    // that it falls inside the 10:00 block.
    const auto lines = [] {
        std::ifstream in(testing::fixture_path("analysis/synthetic_limits.jsonl"));
        std::string text;
        std::getline(in, text);
        return utils::parse_json(text);
    }();
    Json limit = lines;
    limit["timestamp"] = "2025-06-20T10:20:00Z";
    tree.add("a.jsonl", limit);
    const AnalysisResult result = analyze_usage(options_for({tree.path()}, "2025-06-20T11:00:00Z"));
    ASSERT_EQ(result.blocks.size(), 1u);
    const core::SessionBlock& block = result.blocks[0];
    EXPECT_TRUE(block.is_active);
    // The synthetic line has no tokens: it is no entry, only a limit message.
    EXPECT_EQ(block.entries.size(), 1u);
    ASSERT_EQ(block.limit_messages.size(), 1u);
    // The content and reset time come from the fixture line unchanged.
    EXPECT_EQ(block.limit_messages[0].content, "Claude AI usage limit reached|1750000000");
    EXPECT_EQ(iso(block.usage_limit_reset_time), "2025-06-15T15:06:40+00:00");
}

// A stored limit event without a timestamp once made the warehouse upsert read out of bounds
// and the run end with "No usage data available yet.": the event is skipped, the run reports
// the log's data, and the store holds the run's records.
TEST(AnalyzeUsage, AStoredLimitEventWithoutATimestampDoesNotStopTheRun) {
    TempHome home;
    LogTree tree;
    tree.add("a.jsonl", assistant("2025-06-20T10:05:00Z", "m1", 100, 50));
    tree.add("a.jsonl", tool_limit("2025-06-20T11:00:00Z", 1750442400));
    // The seeded store holds one limit event with only an empty key and no timestamp, beside an
    // empty record list.
    const fs::path store = home.write(
        "wh.json", R"({"schema_version":"1.0","records":[],"limit_events":[{"key":""}]})");
    AnalyzeOptions options = options_for({tree.path()}, "2025-06-20T12:00:00Z");
    options.write_warehouse = true;
    options.warehouse_file = store.string();
    options.warehouse_retention_days = 100'000;  // the store's cut-off follows the real clock
    const AnalysisResult result = analyze_usage(options);
    ASSERT_EQ(result.blocks.size(), 1u);
    EXPECT_EQ(result.blocks[0].entries.size(), 1u);
    EXPECT_EQ(result.blocks[0].limit_messages.size(), 1u);
    const Json stored = utils::parse_json(testing::read_text(store));
    // The run writes its one request and its one limit event, and the seeded event does not
    // remain.
    EXPECT_EQ(stored["records"].size(), 1u);
    ASSERT_EQ(stored["limit_events"].size(), 1u);
    EXPECT_EQ(stored["limit_events"][0]["timestamp"], "2025-06-20T11:00:00+00:00");
}

// The warehouse keeps what the logs hold, not only the window the analysis reads: a month of
// requests is stored by the first run. A request whose copies lie on both sides of the
// window's start is one record, with its first copy's time, whichever copy a read saw.
TEST(AnalyzeUsage, WarehouseStoresTheWholeHistoryOncePerRequest) {
    TempHome home;
    LogTree tree;
    // Thirty requests are written, one per day at 10:05 from 1 to 30 June.
    for (int day = 1; day <= 30; ++day) {
        char timestamp[32];
        std::snprintf(timestamp, sizeof timestamp, "2025-06-%02dT10:05:00Z", day);
        tree.add("a.jsonl", assistant(timestamp, "day" + std::to_string(day), 100, 50));
    }
    // Claude Code writes copies of a response as it streams; here eleven days apart.
    tree.add("b.jsonl", assistant("2025-06-18T09:00:00Z", "twice", 7, 3));
    tree.add("b.jsonl", assistant("2025-06-29T09:00:00Z", "twice", 7, 3));
    const fs::path store = home.path() / "wh.json";
    AnalyzeOptions options = options_for({tree.path()}, "2025-06-30T12:00:00Z");
    // 192 hours before 30 June 12:00 is 22 June 12:00, so the window holds days 23 to 30 and the
    // 29 June copy.
    options.hours_back = 192;
    options.write_warehouse = true;
    options.warehouse_file = store.string();
    options.warehouse_retention_days = 100'000;  // the store's cut-off follows the real clock

    // Re-reads the store on each call and sorts the request ids with their timestamps, so in
    // string order the front is req-day1 and the back is req-twice.
    const auto stored_requests = [&] {
        std::vector<std::pair<std::string, std::string>> requests;
        const Json stored = utils::parse_json(testing::read_text(store));
        for (const Json& record : stored["records"]) {
            requests.emplace_back(record["request_id"].get<std::string>(),
                                  record["timestamp"].get<std::string>());
        }
        std::sort(requests.begin(), requests.end());
        return requests;
    };
    const AnalysisResult first = analyze_usage(options);
    // The analysis itself still reads 192 hours: eight days and the later copy.
    EXPECT_EQ(first.entries_count, 9u);
    auto requests = stored_requests();
    // The 31 records are the 30 daily requests, including those outside the window, and one for
    // the two copies. That record is dated by the 18 June copy even though only the 29 June copy
    // lies in the window.
    ASSERT_EQ(requests.size(), 31u);
    EXPECT_EQ(requests.front(),
              std::make_pair(std::string("req-day1"), std::string("2025-06-01T10:05:00+00:00")));
    EXPECT_EQ(requests.back(),
              std::make_pair(std::string("req-twice"), std::string("2025-06-18T09:00:00+00:00")));

    // A later run whose window holds a new request and only the later copy of the old one.
    tree.add("a.jsonl", assistant("2025-06-30T11:00:00Z", "new", 1, 1));
    // The second run's result is ignored and only the store is checked. Its window holds the new
    // request and only the later copy of req-twice, which must not add a second record.
    analyze_usage(options);
    requests = stored_requests();
    EXPECT_EQ(requests.size(), 32u);
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const auto& r) { return r.first == "req-twice"; }),
              1);
}

TEST(AnalyzeUsage, WarehouseFailuresReachTheCaller) {
    TempHome home;
    LogTree tree;
    tree.add("a.jsonl", assistant("2025-06-20T10:05:00Z", "m1", 100, 50));
    AnalyzeOptions options = options_for({tree.path()}, "2025-06-20T11:00:00Z");
    options.write_warehouse = true;
    options.warehouse_retention_days = 0;  // not a usable retention
    options.warehouse_file = (home.path() / "wh.json").string();
    // The error is not turned into an empty result; analyze_usage throws to its caller.
    EXPECT_ANY_THROW(analyze_usage(options));
}

}  // namespace
}  // namespace tallyhawk::data
