/*
 * Tests SessionAnalyzer, which groups usage entries into five-hour blocks and finds limit messages
 * in raw log lines. transform_to_blocks splits entries by source and cuts each source's sequence
 * into blocks that start on whole UTC hours. It inserts gap blocks after long idle stretches, sums
 * tokens, cost and models per block, and merges all sources by start time. detect_limits turns
 * system, tool-result and synthetic assistant lines into limit events, each with a reset time,
 * context and source. The helpers build entries with fixed counts and log lines, so the expected
 * sums and times can be worked out by hand.
 */
#include "tallyhawk/data/analyzer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "support/temp_home.h"

namespace tallyhawk::data {
namespace {

using core::SessionBlock;
using core::UsageEntry;
using core::UsageSource;
using utils::Instant;
using utils::Json;

// 2025-06-20 at the given UTC wall time.
Instant at(int hour, int minute = 0, int second = 0) {
    // Hours, minutes and seconds are added as plain seconds to a fixed UTC midnight, so at(10, 5)
    // is 10:05 UTC that day and larger hour values roll into following days.
    return Instant::from_epoch_seconds(1750377600.0 + hour * 3600 + minute * 60 + second);
}

// Thirty days after 23:00, later than the end of every block built here, so passing it as now
// leaves every block inactive.
const Instant kLongAfter = at(23) + std::chrono::hours(24 * 30);

UsageSource source(const std::string& account) {
    // Every test source shares one kind and differs only in the account text, which appears after
    // the colon in block ids.
    return UsageSource{"claude_code_jsonl", account};
}

// Each entry carries the same counts (100 input, 50 output, 10 cache creation, 1000 cache read,
// 0.25 USD), so every block sum below is a multiple of these.
UsageEntry entry(Instant time, std::string model = "claude-sonnet-4-20250514",
                 UsageSource from = source("/data/a")) {
    UsageEntry e;
    e.timestamp = time;
    e.input_tokens = 100;
    e.output_tokens = 50;
    e.cache_creation_tokens = 10;
    e.cache_read_tokens = 1000;
    e.cost_usd = 0.25;
    e.model = std::move(model);
    // All entries share one message id and one request id, yet each is still counted, as the
    // four-entry block summing to 400 input tokens shows.
    e.message_id = "m";
    e.request_id = "r";
    e.source = std::move(from);
    return e;
}

// One line per block: "start..end[ gap][ active] last=<actual end> n=<entries>".
std::vector<std::string> outline(const std::vector<SessionBlock>& blocks) {
    std::vector<std::string> lines;
    for (const auto& block : blocks) {
        // to_iso keeps each instant's own offset, so a gap that starts at an entry logged at
        // +02:00 prints that offset while block starts print +00:00.
        std::string line = utils::to_iso(block.start_time) + ".." + utils::to_iso(block.end_time);
        if (block.is_gap) {
            line += " gap";
        }
        if (block.is_active) {
            line += " active";
        }
        // Gap blocks have no actual_end_time, so their lines carry no last= part.
        if (block.actual_end_time) {
            line += " last=" + utils::to_iso(*block.actual_end_time);
        }
        // n= counts the entries kept on the block; blocks built with dropped entries always show 0
        // here, which is why the dropping test strips it.
        line += " n=" + std::to_string(block.entries.size());
        lines.push_back(line);
    }
    return lines;
}

TEST(SessionAnalyzer, BlocksStartOnWholeHoursAndInsertGapsAfterLongIdleStretches) {
    struct Case {
        const char* name;
        std::vector<Instant> times;
        std::vector<std::string> expected;
    };
    // A block opens at the UTC hour of its first entry and runs five hours, and an entry at or
    // after that end opens a new block. A gap from the last entry to the next is added only when
    // the two are five or more hours apart: 10:05 to 16:10 is 6h05, so a gap appears, while 10:30
    // to 15:20 is 4h50, so there is only a new block at 15:00.
    const Case cases[] = {
        {"one window and a request exactly at its end",
         {at(10, 5), at(11), at(14, 59), at(15)},
         {"2025-06-20T10:00:00+00:00..2025-06-20T15:00:00+00:00 last=2025-06-20T14:59:00+00:00 n=3",
          "2025-06-20T15:00:00+00:00..2025-06-20T20:00:00+00:00 last=2025-06-20T15:00:00+00:00 "
          "n=1"}},
        {"gap of more than five hours",
         {at(10, 5), at(16, 10)},
         {"2025-06-20T10:00:00+00:00..2025-06-20T15:00:00+00:00 last=2025-06-20T10:05:00+00:00 n=1",
          "2025-06-20T10:05:00+00:00..2025-06-20T16:10:00+00:00 gap n=0",
          "2025-06-20T16:00:00+00:00..2025-06-20T21:00:00+00:00 last=2025-06-20T16:10:00+00:00 "
          "n=1"}},
        {"crossing the block end after less than five idle hours: no gap",
         {at(10, 30), at(15, 20)},
         {"2025-06-20T10:00:00+00:00..2025-06-20T15:00:00+00:00 last=2025-06-20T10:30:00+00:00 n=1",
          "2025-06-20T15:00:00+00:00..2025-06-20T20:00:00+00:00 last=2025-06-20T15:20:00+00:00 "
          "n=1"}},
        {"exactly five idle hours give a gap",
         {at(10, 30), at(15, 30)},
         {"2025-06-20T10:00:00+00:00..2025-06-20T15:00:00+00:00 last=2025-06-20T10:30:00+00:00 n=1",
          "2025-06-20T10:30:00+00:00..2025-06-20T15:30:00+00:00 gap n=0",
          "2025-06-20T15:00:00+00:00..2025-06-20T20:00:00+00:00 last=2025-06-20T15:30:00+00:00 "
          "n=1"}},
        {"an hour's last microsecond stays in that hour",
         {at(10, 59, 59) + std::chrono::microseconds(999999)},
         {"2025-06-20T10:00:00+00:00..2025-06-20T15:00:00+00:00 "
          "last=2025-06-20T10:59:59.999999+00:00 n=1"}},
        {"no entries", {}, {}},
    };
    const SessionAnalyzer analyzer;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UsageEntry> entries;
        for (const auto& time : c.times) {
            entries.push_back(entry(time));
        }
        // kLongAfter as now keeps is_active false, so no line carries " active".
        EXPECT_EQ(outline(analyzer.transform_to_blocks(entries, kLongAfter)), c.expected);
    }
}

TEST(SessionAnalyzer, IdsAndTimesKeepTheOffsetsTheyNeed) {
    const SessionAnalyzer analyzer;
    // 12:30 at +02:00 is 10:30 UTC: the block starts 10:00 UTC.
    const Instant local = at(10, 30).with_offset(7200);
    std::vector<UsageEntry> entries{entry(local), entry(at(17))};
    entries[1].source = entries[0].source;
    const auto blocks = analyzer.transform_to_blocks(entries, kLongAfter);
    // The entries at 10:30 UTC and 17:00 are 6h30 apart, so a gap sits between the two usage
    // blocks.
    ASSERT_EQ(blocks.size(), 3u);
    // A sourced block id joins the UTC start, a bar, and the kind and account separated by a
    // colon.
    EXPECT_EQ(blocks[0].id, "2025-06-20T10:00:00+00:00|claude_code_jsonl:/data/a");
    EXPECT_EQ(utils::to_iso(blocks[0].start_time), "2025-06-20T10:00:00+00:00");
    // actual_end_time keeps the entry's logged +02:00 offset, while start_time is floored and
    // shown in UTC.
    EXPECT_EQ(utils::to_iso(*blocks[0].actual_end_time), "2025-06-20T12:30:00+02:00");
    // The gap id and start show the last entry's time as logged.
    EXPECT_EQ(blocks[1].id, "gap-2025-06-20T12:30:00+02:00");
    // The gap takes the source of the entries on either side of it.
    EXPECT_EQ(blocks[1].source, source("/data/a"));

    // Without an account the id is the start time alone.
    UsageEntry plain = entry(at(10, 30) + std::chrono::milliseconds(789));
    plain.source = core::default_source();
    const auto unnamed =
        analyzer.transform_to_blocks({plain, entry(at(16, 0), "", plain.source)}, kLongAfter);
    ASSERT_EQ(unnamed.size(), 3u);
    EXPECT_EQ(unnamed[0].id, "2025-06-20T10:00:00+00:00");
    // The 789 milliseconds in the logged time print padded to six fractional digits.
    EXPECT_EQ(unnamed[1].id, "gap-2025-06-20T10:30:00.789000+00:00");
}

TEST(SessionAnalyzer, SumsTokensCostAndModelsPerBlock) {
    const SessionAnalyzer analyzer;
    // The empty model and "unknown" are pooled under "unknown", so four entries give three models
    // in first-seen order. In models the haiku name loses its date suffix, while the sonnet-4 name
    // keeps it.
    std::vector<UsageEntry> entries{entry(at(10, 1), "claude-sonnet-4-20250514"),
                                    entry(at(10, 2), "unknown"), entry(at(10, 3), ""),
                                    entry(at(10, 4), "claude-3-5-haiku-20241022")};
    // A zero cost still adds tokens: input is 4 × 100 = 400, but cost is 3 × 0.25 = 0.75.
    entries[3].cost_usd = 0.0;
    const auto blocks = analyzer.transform_to_blocks(entries, kLongAfter);
    ASSERT_EQ(blocks.size(), 1u);
    const SessionBlock& block = blocks[0];
    EXPECT_EQ(block.models, (std::vector<std::string>{"claude-sonnet-4-20250514", "unknown",
                                                      "claude-3-5-haiku"}));
    ASSERT_EQ(block.per_model_stats.size(), 3u);
    EXPECT_EQ(block.per_model_stats[1].first, "unknown");
    // The two pooled entries give exactly twice the fixed counts, with fields in this order and
    // entries_count last.
    EXPECT_EQ(block.per_model_stats[1].second.to_json().dump(),
              R"({"input_tokens":200,"output_tokens":100,"cache_creation_tokens":20,)"
              R"("cache_read_tokens":2000,"cost_usd":0.5,"entries_count":2})");
    EXPECT_EQ(block.token_counts.input_tokens, 400);
    EXPECT_EQ(block.token_counts.output_tokens, 200);
    EXPECT_EQ(block.token_counts.cache_creation_tokens, 40);
    EXPECT_EQ(block.token_counts.cache_read_tokens, 4000);
    EXPECT_DOUBLE_EQ(block.cost_usd, 0.75);
    EXPECT_EQ(block.sent_messages_count, 4);
    EXPECT_EQ(block.entries.back().model, "claude-3-5-haiku-20241022");  // kept as logged
}

// Entries that do not come from the log reader carry any count; their sums hold at the limit
// of the 64-bit range, where a wrapped sum would have shown a huge usage as a negative one.
TEST(SessionAnalyzer, SumsHoldAtTheLimitInsteadOfWrapping) {
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    std::vector<UsageEntry> entries;
    for (int minute = 1; minute <= 3; ++minute) {
        entries.push_back(entry(at(10, minute)));
        // Three inputs of 5e18 pass the int64 maximum on the second addition, so the sum must pin
        // at MAX rather than turn negative.
        entries.back().input_tokens = 5'000'000'000'000'000'000;
        entries.back().output_tokens = MAX;
    }
    const auto blocks = SessionAnalyzer().transform_to_blocks(entries, kLongAfter);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].token_counts.input_tokens, MAX);
    // total_tokens adds the four token kinds, and output alone is already MAX, so the total must
    // pin there as well.
    EXPECT_EQ(blocks[0].total_tokens(), MAX);
    // Per-model sums saturate the same way as the block totals.
    EXPECT_EQ(blocks[0].per_model_stats[0].second.output_tokens, MAX);
}

TEST(SessionAnalyzer, SeveralSourcesGiveIndependentSequencesMergedByStart) {
    const SessionAnalyzer analyzer;
    const UsageSource a = source("/data/a");
    const UsageSource b = source("/data/b");
    // Interleaved, with b's entries first in the list.
    const std::vector<UsageEntry> entries{
        entry(at(9, 10), "m", b), entry(at(10, 5), "m", a),  entry(at(10, 20), "m", b),
        entry(at(11, 0), "m", a), entry(at(14, 50), "m", b), entry(at(15, 50), "m", a),
    };
    // Each source is cut on its own. b runs 09:00-14:00, then 14:00-19:00 for its 14:50 entry
    // (4h30 idle, no gap). a runs 10:00-15:00, then 15:00-20:00 for 15:50 (4h50 idle). The blocks
    // are then merged by start, and with now at 16:30 the two later ones are active.
    const auto blocks = analyzer.transform_to_blocks(entries, at(16, 30));
    std::vector<std::string> ids;
    for (const auto& block : blocks) {
        ids.push_back(block.id + (block.is_active ? " active" : ""));
    }
    EXPECT_EQ(ids, (std::vector<std::string>{
                       "2025-06-20T09:00:00+00:00|claude_code_jsonl:/data/b",
                       "2025-06-20T10:00:00+00:00|claude_code_jsonl:/data/a",
                       "2025-06-20T14:00:00+00:00|claude_code_jsonl:/data/b active",
                       "2025-06-20T15:00:00+00:00|claude_code_jsonl:/data/a active",
                   }));
    // Same start hour: ordered by kind, then account text, whatever the entry order.
    const std::vector<UsageEntry> same_hour{entry(at(10, 30), "m", b), entry(at(10, 5), "m", a)};
    // "/data/a" sorts before "/data/b", so a's block comes first even though its entry is listed
    // second.
    const auto sorted = analyzer.transform_to_blocks(same_hour, kLongAfter);
    ASSERT_EQ(sorted.size(), 2u);
    EXPECT_EQ(sorted[0].source, a);
    EXPECT_EQ(sorted[1].source, b);
}

TEST(SessionAnalyzer, ActiveMarking) {
    const SessionAnalyzer analyzer;
    struct Case {
        const char* name;
        Instant now;
        std::vector<bool> active;  // per block: usage, gap, usage
    };
    // Blocks 05:00-10:00, gap 05:30-11:00, 11:00-16:00.
    const std::vector<UsageEntry> entries{entry(at(5, 30)), entry(at(11))};
    // A block is active while now is before its end, with no check that it has started; gaps are
    // never active. At exactly 16:00 the second block no longer counts.
    const Case cases[] = {
        {"second block ends one second from now", at(15, 59, 59), {false, false, true}},
        {"second block ended one second ago", at(16, 0, 1), {false, false, false}},
        {"ends exactly now", at(16), {false, false, false}},
        {"before everything: all windows, never the gap", at(4), {true, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto blocks = analyzer.transform_to_blocks(entries, c.now);
        std::vector<bool> active;
        for (const auto& block : blocks) {
            active.push_back(block.is_active);
        }
        EXPECT_EQ(active, c.active);
    }
}

TEST(SessionAnalyzer, MovingEntriesGivesTheSameBlocks) {
    const SessionAnalyzer analyzer;
    // On /data/a, 10:05 and 16:10 are 6h05 apart, giving block, gap and block; /data/b adds its
    // own 16:00 block, so there are four in all.
    std::vector<UsageEntry> entries{entry(at(10, 5)), entry(at(16, 10)),
                                    entry(at(16, 20), "x", source("/data/b"))};
    const auto copied = analyzer.transform_to_blocks(entries, kLongAfter);
    // The rvalue overload must yield the same outline as the copying call.
    const auto moved = analyzer.transform_to_blocks(std::move(entries), kLongAfter);
    EXPECT_EQ(outline(moved), outline(copied));
    ASSERT_EQ(moved.size(), 4u);
    // The two blocks starting at 16:00 sort by account, so /data/a's default-model entry is third
    // and /data/b's "x" entry is fourth.
    EXPECT_EQ(moved[2].entries.front().model, "claude-sonnet-4-20250514");
    EXPECT_EQ(moved[3].entries.front().model, "x");
}

// A dashboard's blocks leave their entries out: everything summed from them stays.
TEST(SessionAnalyzer, DroppingEntriesKeepsEverythingSummedFromThem) {
    const SessionAnalyzer analyzer;
    // On /data/a, 16:10 to 23:00 is 6h50 idle, which adds a second gap before the 23:00 block.
    const std::vector<UsageEntry> entries{
        entry(at(10, 5)), entry(at(10, 50), "claude-opus-4-20250514"), entry(at(16, 10), "x"),
        entry(at(16, 20), "x", source("/data/b")), entry(at(23, 0))};
    const auto summary = [](const std::vector<SessionBlock>& blocks) {
        std::vector<std::string> lines = outline(blocks);
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const SessionBlock& block = blocks[i];
            lines[i] += " sent=" + std::to_string(block.sent_messages_count) +
                        " tokens=" + std::to_string(block.total_tokens()) +
                        " cost=" + std::to_string(block.cost_usd) + " models=";
            for (const auto& [model, stats] : block.per_model_stats) {
                lines[i] += model + ":" + std::to_string(stats.entries_count) + ",";
            }
            // The " n=<count>" part is removed because dropped blocks keep no entries; the next
            // space after it begins " sent=", which bounds the erase.
            const std::size_t at = lines[i].find(" n=");
            lines[i].erase(at, lines[i].find(' ', at + 1) - at);
        }
        return lines;
    };
    const auto kept = analyzer.transform_to_blocks(entries, at(16, 30));
    // The copy goes in as a temporary, and BlockEntries::dropped asks for blocks without their
    // entry lists.
    const auto dropped = analyzer.transform_to_blocks(std::vector<UsageEntry>(entries), at(16, 30),
                                                      BlockEntries::dropped);
    EXPECT_EQ(summary(dropped), summary(kept));
    ASSERT_EQ(kept.size(), 6u);  // two blocks, a gap, one per source, a gap, one more
    for (const SessionBlock& block : dropped) {
        EXPECT_TRUE(block.entries.empty());
    }
}

// ---- Limit messages ------------------------------------------------------------------

Json system_line(const Json& content, const std::string& timestamp = "2025-06-20T10:00:00Z") {
    // requestId is null and request_id holds the value, so an event's request id comes from the
    // second spelling.
    return Json{{"type", "system"},         {"timestamp", timestamp}, {"content", content},
                {"messageId", "sys-1"},     {"requestId", nullptr},   {"request_id", "req-1"},
                {"sessionId", "session-1"}, {"version", "1.0.0"}};
}

Json tool_result_line(const Json& item_content,
                      const std::string& timestamp = "2025-06-20T10:00:00Z") {
    // The message's own "limit reached|1" text item is not what gets read. Only the tool_result
    // item's content, given as a list of text items, can make a limit, as the plain-text content
    // case shows.
    return Json{
        {"type", "user"},
        {"timestamp", timestamp},
        {"sessionId", "session-1"},
        {"message",
         {{"id", "msg-1"},
          {"model", "claude-sonnet-4-20250514"},
          {"content", Json::array({Json{{"type", "text"}, {"text", "limit reached|1"}},
                                   Json{{"type", "tool_result"}, {"content", item_content}}})}}}};
}

struct LimitCase {
    const char* name;
    Json line;
    std::string type;  // empty: no event
    Json reset_time;
    // The string "absent" marks a case that leaves wait_minutes unchecked; such an event must then
    // not be an opus limit.
    Json wait_minutes = "absent";
};

void expect_limits(const SessionAnalyzer& analyzer, const std::vector<LimitCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto events = analyzer.detect_limits({c.line});
        if (c.type.empty()) {
            // The streamed dump is built only when the check fails, and then the list is
            // non-empty, so front() is valid.
            EXPECT_TRUE(events.empty()) << events.front().to_json().dump();
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        const LimitEvent& event = events.front();
        EXPECT_EQ(core::to_string(event.type), c.type);
        // The reset time is compared as ISO text, or as JSON null when there is none.
        EXPECT_EQ(event.reset_time ? Json(utils::to_iso(*event.reset_time)) : Json(nullptr),
                  c.reset_time);
        if (c.wait_minutes == "absent") {
            EXPECT_NE(event.type, core::LimitType::opus_limit);
        } else {
            EXPECT_EQ(event.wait_minutes ? Json(*event.wait_minutes) : Json(nullptr),
                      c.wait_minutes);
        }
    }
}

TEST(DetectLimits, SystemAndToolResultLines) {
    const Json plain_text = "usage limit reached|1750000000";
    const Json text_list = Json::array({Json{{"type", "text"}, {"text", plain_text}}});
    Json not_object_message = tool_result_line(text_list);
    not_object_message["message"] = "limit reached";
    std::vector<LimitCase> cases = {
        {"opus with a wait", system_line("Opus rate limit reached, please wait 30 minutes"),
         "opus_limit", "2025-06-20T10:30:00+00:00", 30},
        {"opus without a wait", system_line("Opus weekly limit"), "opus_limit", nullptr, nullptr},
        {"opus one minute", system_line("OPUS LIMIT hit, wait 1 minute"), "opus_limit",
         "2025-06-20T10:01:00+00:00", 1},
        {"rate only", system_line("Rate exceeded"), "system_limit", nullptr},
        {"rate limit", system_line("API rate limit"), "system_limit", nullptr},
        {"rate-limited", system_line("Request rate-limited, retrying"), "system_limit", nullptr},
        {"rate at the end", system_line("Slow down: too high a RATE"), "system_limit", nullptr},
        {"rate in generated", system_line("Summary generated"), "", nullptr},
        {"rate in separate", system_line("Open a separate terminal"), "", nullptr},
        {"rate in accurate", system_line("Be accurate"), "", nullptr},
        {"rate inside a word, then alone", system_line("Accurate rate exceeded"), "system_limit",
         nullptr},
        {"opus without limit is a system limit", system_line("Opus rate exceeded"), "system_limit",
         nullptr},
        {"no limit words", system_line("Compacting conversation"), "", nullptr},
        {"content not text", system_line(Json::array({"limit"})), "", nullptr},
        {"timestamp does not parse", system_line("limit", "yesterday"), "", nullptr},
        {"timestamp empty", system_line("limit", ""), "", nullptr},
        {"tool result with a reset stamp", tool_result_line(text_list), "general_limit",
         "2025-06-15T15:06:40+00:00"},
        {"tool result without a stamp",
         tool_result_line(Json::array({Json{{"type", "text"}, {"text", "5-hour LIMIT REACHED"}}})),
         "general_limit", nullptr},
        {"stamp out of range",
         tool_result_line(
             Json::array({Json{{"text", "limit reached|99999999999999999999999999"}}})),
         "general_limit", nullptr},
        {"stamp is case-sensitive",
         tool_result_line(Json::array({Json{{"text", "Limit Reached|1750000000"}}})),
         "general_limit", nullptr},
        {"tool result content as plain text", tool_result_line(plain_text), "", nullptr},
        {"tool result without timestamp", tool_result_line(text_list, ""), "", nullptr},
        {"message not an object", not_object_message, "", nullptr},
        {"other line types", Json{{"type", "summary"}, {"content", "limit reached"}}, "", nullptr},
    };
    expect_limits(SessionAnalyzer(), cases);
}

TEST(DetectLimits, EventRecordsCarryContextAndSource) {
    const SessionAnalyzer analyzer;
    Json system = system_line("Opus rate limit reached, please wait 30 minutes");
    system["source"] = Json{{"kind", "claude_code_jsonl"}, {"account", "/data/a"}};
    Json tool = tool_result_line(Json::array({Json{{"text", "usage limit reached|1750000000"}}}),
                                 "2025-06-20T12:34:56.789+02:00");
    // The bare assistant line gives no event, so three lines yield two events.
    const auto events = analyzer.detect_limits({system, Json{{"type", "assistant"}}, tool});
    ASSERT_EQ(events.size(), 2u);
    // Keys come in this order. wait_minutes appears only on the opus event, source only when the
    // line has one, and the Z timestamp is rewritten with +00:00.
    Json expected_system = {
        {"type", "opus_limit"},
        {"timestamp", "2025-06-20T10:00:00+00:00"},
        {"content", "Opus rate limit reached, please wait 30 minutes"},
        {"reset_time", "2025-06-20T10:30:00+00:00"},
        {"wait_minutes", 30},
        {"raw_data", system},
        {"block_context",
         {{"message_id", "sys-1"},
          {"request_id", "req-1"},
          {"session_id", "session-1"},
          {"version", "1.0.0"},
          {"model", nullptr}}},
        {"source", system["source"]},
    };
    EXPECT_EQ(events[0].to_json().dump(), expected_system.dump());
    // The tool event keeps the logged +02:00 offset with six fraction digits. Its context adds
    // usage as an empty object and stop_reason as null, and version is null because the line has
    // none.
    Json expected_tool = {
        {"type", "general_limit"},
        {"timestamp", "2025-06-20T12:34:56.789000+02:00"},
        {"content", "usage limit reached|1750000000"},
        {"reset_time", "2025-06-15T15:06:40+00:00"},
        {"raw_data", tool},
        {"block_context",
         {{"message_id", "msg-1"},
          {"request_id", nullptr},
          {"session_id", "session-1"},
          {"version", nullptr},
          {"model", "claude-sonnet-4-20250514"},
          {"usage", Json::object()},
          {"stop_reason", nullptr}}},
    };
    EXPECT_EQ(events[1].to_json().dump(), expected_tool.dump());
}

TEST(DetectLimits, AnEmptyTextCountsAsGivenInTheContext) {
    const SessionAnalyzer analyzer;
    Json system = system_line("Opus rate limit reached, please wait 30 minutes");
    // An empty messageId counts as given, so message_id is never consulted.
    system["messageId"] = "";
    system["message_id"] = "second choice";
    system["requestId"] = 0;  // not given: the other spelling counts
    // A source given as an empty string is kept on the event as that string.
    system["source"] = "";
    Json tool = tool_result_line(Json::array({Json{{"text", "usage limit reached|1750000000"}}}));
    tool["message"]["id"] = "";
    tool["message"]["model"] = Json::object();  // not given: the line's model stays
    tool["model"] = "line model";
    const auto events = analyzer.detect_limits({system, tool});
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].block_context["message_id"], "");
    EXPECT_EQ(events[0].block_context["request_id"], "req-1");
    EXPECT_EQ(events[0].source, Json(""));
    EXPECT_EQ(events[1].block_context["message_id"], "");
    EXPECT_EQ(events[1].block_context["model"], "line model");
    // The tool line carries no source, so its event has none.
    EXPECT_FALSE(events[1].source);
}

// Each fixture line is parsed as one JSON value in file order; the tests pick lines by position.
std::vector<Json> read_lines(const std::string& fixture) {
    std::ifstream in(testing::fixture_path(fixture));
    std::vector<Json> lines;
    for (std::string text; std::getline(in, text);) {
        lines.push_back(utils::parse_json(text));
    }
    return lines;
}

TEST(DetectLimits, ClaudeCodeSyntheticLimitLines) {
    const auto lines = read_lines("analysis/synthetic_limits.jsonl");
    ASSERT_EQ(lines.size(), 12u);
    struct Expectation {
        const char* name;
        bool is_limit;
        Json reset_time;
    };
    // Reset sources rank as follows: the epoch after the bar first, then resetsAt, then a clock or
    // date in the text, read in the zone it names or else in the user's zone.
    const Expectation expected[] = {
        {"epoch after the bar", true, "2025-06-15T15:06:40+00:00"},
        {"epoch after the bar wins over resetsAt", true, "2025-06-15T15:06:40+00:00"},
        {"clock in the user's zone", true, "2025-06-20T15:00:00+00:00"},
        {"resetsAt wins over the clock", true, "2025-06-21T10:00:00+00:00"},
        {"clock in the named zone", true, "2025-06-20T13:40:00+00:00"},
        {"resetsAt wins over the named zone", true, "2025-06-21T10:00:00+00:00"},
        {"date and clock in the named zone", true, "2026-02-07T02:00:00+00:00"},
        {"resetsAt wins over the date", true, "2027-02-07T04:00:00+00:00"},
        {"no readable reset", true, nullptr},
        {"unknown zone", true, nullptr},
        {"rate-limit API error", false, nullptr},
        {"aborted request", false, nullptr},
    };
    // The second argument is the user's time zone, used for texts that name no zone.
    const SessionAnalyzer analyzer(5, "UTC");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        const auto events = analyzer.detect_limits({lines[i]});
        ASSERT_EQ(events.size(), expected[i].is_limit ? 1u : 0u);
        if (!expected[i].is_limit) {
            continue;
        }
        const LimitEvent& event = events.front();
        // Every limit line here is a general limit whose content is the message's first text item
        // and whose model is <synthetic>, with no wait_minutes key.
        EXPECT_EQ(event.type, core::LimitType::general_limit);
        EXPECT_EQ(event.content, lines[i]["message"]["content"][0]["text"]);
        EXPECT_EQ(event.reset_time ? Json(utils::to_iso(*event.reset_time)) : Json(nullptr),
                  expected[i].reset_time);
        EXPECT_EQ(event.block_context["message_id"], lines[i]["message"]["id"]);
        EXPECT_EQ(event.block_context["model"], "<synthetic>");
        EXPECT_FALSE(event.to_json().contains("wait_minutes"));
    }
    // The next 3pm after 16:00 is the next day's.
    Json late = lines[2];
    late["timestamp"] = "2025-06-20T16:00:00Z";
    EXPECT_EQ(utils::to_iso(*analyzer.detect_limits({late}).front().reset_time),
              "2025-06-21T15:00:00+00:00");
    // Texts that name no zone are read in the user's zone.
    const SessionAnalyzer in_tokyo(5, "Asia/Tokyo");
    // 3pm in Tokyo is 06:00 UTC. The line's 10:00 UTC is already 19:00 there, so the next 3pm
    // falls on the following day.
    EXPECT_EQ(utils::to_iso(*in_tokyo.detect_limits({lines[2]}).front().reset_time),
              "2025-06-21T06:00:00+00:00");
}

TEST(DetectLimits, OnlyClaudeCodesOwnAssistantLinesCount) {
    auto lines = read_lines("analysis/synthetic_limits.jsonl");
    // Each copy of a counted line breaks one condition: a real model name, content as a plain
    // string, or an unreadable timestamp. None of them may give an event.
    Json from_model = lines[0];
    from_model["message"]["model"] = "claude-sonnet-4-20250514";
    Json text_content = lines[0];
    text_content["message"]["content"] = "Claude AI usage limit reached|1750000000";
    Json bad_time = lines[0];
    bad_time["timestamp"] = "later";
    const SessionAnalyzer analyzer(5, "UTC");
    EXPECT_TRUE(analyzer.detect_limits({from_model, text_content, bad_time}).empty());
}

}  // namespace
}  // namespace tallyhawk::data
