/*
 * Tests the model-name helpers: normalize_model_name maps ids to family keys, and the Anthropic
 * and Claude predicates, display names and generations are checked on the same names. It also
 * tests SessionBlock duration and token totals, the JSON and text forms of UsageSource and
 * CostMode, and the JSON of ModelUsageStats.
 */
#include "tallyhawk/core/models.h"

#include <gtest/gtest.h>

namespace tallyhawk::core {
namespace {

TEST(NormalizeModelName, FollowsTheFamilyRulesInOrder) {
    struct Case {
        const char* model;
        const char* key;
    };
    // Matched names come out lower case, with the date dropped for the claude-3 families and "3.5"
    // written "3-5". "claude-3-7-sonnet" falls into the plain claude-3-sonnet key. The newer opus,
    // sonnet and haiku ids listed keep their full text lower-cased, and names matching no family,
    // such as "GPT-4o", are returned unchanged.
    const Case cases[] = {
        {"", ""},
        {"claude-3-opus-20240229", "claude-3-opus"},
        {"Claude 3.5 Sonnet", "claude-3-5-sonnet"},
        {"claude-3-7-sonnet-20250219", "claude-3-sonnet"},
        {"claude-3-5-haiku-20241022", "claude-3-5-haiku"},
        {"claude-sonnet-4-20250514", "claude-sonnet-4-20250514"},
        {"Claude-Opus-4-1-20250805", "claude-opus-4-1-20250805"},
        {"claude-haiku-4-5-20251001", "claude-haiku-4-5-20251001"},
        {"<synthetic>", "<synthetic>"},
        {"GPT-4o", "GPT-4o"},
        // "4-" keeps opus and sonnet ids, but the haiku branch has no such test.
        {"claude-4-haiku", "claude-3-haiku"},
        {"claude-4-opus", "claude-4-opus"},
        {"claude-4-sonnet", "claude-4-sonnet"},
        {"OPUS", "claude-3-opus"},
        {"anthropic.claude-3-haiku", "claude-3-haiku"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normalize_model_name(c.model), c.key) << c.model;
    }
}

TEST(ModelUtilities, AnthropicTestDisplayNameAndGeneration) {
    struct Case {
        const char* model;
        bool anthropic;
        bool claude;
        const char* display;
        const char* generation;
    };
    // A name can be Claude without being Anthropic ("gpt-opus") or Anthropic without being Claude
    // ("<SYNTHETIC>"). Display names title-case each dash-separated part, even a letter after a
    // digit ("Gpt-4O"), and leave non-ASCII letters as they are. Names mapped to a known family
    // instead get a spaced name such as "Claude 3.5 Sonnet". "claude-20" and the 4.x ids give
    // generation "unknown".
    const Case cases[] = {
        {"", false, false, "", "unknown"},
        {"<SYNTHETIC>", true, false, "<Synthetic>", "unknown"},
        {"deepseek-chat", false, false, "Deepseek-Chat", "unknown"},
        {"gpt-4-opus", false, false, "Gpt-4-Opus", "unknown"},
        {"gpt-opus", false, true, "Claude 3 Opus", "unknown"},
        {"anthropic.claude-3-haiku", true, true, "Claude 3 Haiku", "3"},
        {"claude-sonnet-4-5", true, true, "Claude-Sonnet-4-5", "unknown"},
        {"claude-sonnet-4-20250514", true, true, "Claude-Sonnet-4-20250514", "unknown"},
        {"claude-3-5-sonnet-20241022", true, true, "Claude 3.5 Sonnet", "3.5"},
        {"claude-2.1", true, true, "Claude-2.1", "2"},
        {"claude-20", true, true, "Claude-20", "unknown"},
        {"claude-instant-1.2", true, true, "Claude-Instant-1.2", "1"},
        {"gpt-4o", false, false, "Gpt-4O", "unknown"},
        {"modèle-x", false, false, "Modèle-X", "unknown"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_anthropic_model(c.model), c.anthropic) << c.model;
        EXPECT_EQ(is_claude_model(c.model), c.claude) << c.model;
        EXPECT_EQ(get_model_display_name(c.model), c.display) << c.model;
        EXPECT_EQ(get_model_generation(c.model), c.generation) << c.model;
    }
}

TEST(SessionBlock, DurationIsAtLeastOneMinute) {
    const Instant start{1'750'000'000'000'000, 0};
    struct Case {
        std::optional<std::int64_t> actual_end_offset_s;
        std::int64_t end_offset_s;
        double minutes;
    };
    // A block runs to actual_end_time when set and never lasts under one minute, so 20 s gives 1.0
    // and 90 s gives 1.5. Without an actual end, as for a gap block, it runs to end_time: 19,504 s
    // is about 325.07 minutes.
    const Case cases[] = {
        {20, 5 * 3600, 1.0},
        {90, 5 * 3600, 1.5},
        {std::nullopt, 19'504, 19'504 / 60.0},  // a gap block: its own length
    };
    for (const Case& c : cases) {
        SessionBlock block;
        block.start_time = start;
        block.end_time = start + std::chrono::seconds{c.end_offset_s};
        if (c.actual_end_offset_s) {
            block.actual_end_time = start + std::chrono::seconds{*c.actual_end_offset_s};
        }
        EXPECT_DOUBLE_EQ(block.duration_minutes(), c.minutes);
        EXPECT_EQ(block.total_tokens(), 0);
    }
    // All four counts add into total_tokens, cache counts included: 100 + 50 + 200 + 300 = 650.
    EXPECT_EQ((TokenCounts{100, 50, 200, 300}).total_tokens(), 650);
}

TEST(UsageSource, JsonFormAndCostModeValues) {
    // The default source has no account, written as null.
    EXPECT_EQ(write_json(default_source().to_json(), utils::JsonStyle::compact),
              R"({"kind": "claude_code_jsonl", "account": null})");
    UsageSource source;
    source.account = "/home/u/.claude/projects";
    EXPECT_EQ(UsageSource::from_json(source.to_json()), source);
    // A kind that is not valid text falls back to the whole default source.
    EXPECT_EQ(UsageSource::from_json(Json::parse(R"({"kind": 5})")), default_source());
    // The text form of CALCULATED is "calculate", and parse_cost_mode does not accept
    // "calculated".
    EXPECT_EQ(to_string(CostMode::CALCULATED), "calculate");
    EXPECT_EQ(parse_cost_mode("cached"), CostMode::CACHED);
    EXPECT_EQ(parse_cost_mode("calculated"), std::nullopt);

    ModelUsageStats stats;
    stats.input_tokens = 3;
    stats.cost_usd = 0.5;
    stats.entries_count = 1;
    // Fields left unset are written as zero, not omitted.
    EXPECT_EQ(write_json(stats.to_json(), utils::JsonStyle::compact),
              R"({"input_tokens": 3, "output_tokens": 0, "cache_creation_tokens": 0, )"
              R"("cache_read_tokens": 0, "cost_usd": 0.5, "entries_count": 1})");
}

}  // namespace
}  // namespace tallyhawk::core
