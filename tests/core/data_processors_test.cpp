/*
 * Tests how raw JSON log lines are read. TimestampProcessor turns text or epoch numbers into
 * instants, and TokenExtractor finds token counts under several key names and nesting levels.
 * DataConverter picks a model name from a fixed list of places and flattens nested maps into
 * dotted keys. Each case pairs a JSON value with the expected ISO text or compact JSON, so the
 * search order and the handling of absent or malformed values are checked directly.
 */
#include "tallyhawk/core/data_processors.h"

#include <gtest/gtest.h>

namespace tallyhawk::core {
namespace {

// Maps an empty result to "none" so failed parses compare as text in the same table.
std::string iso_or_none(const std::optional<Instant>& value) {
    return value ? utils::to_iso(*value) : "none";
}

TEST(TimestampProcessor, ReadsTextAndEpochValues) {
    struct Case {
        const char* value;  // JSON
        const char* expected;
    };
    const Case cases[] = {
        // Text: the extended forms, then one- or two-digit fields (the forms themselves are
        // tested with the reader); without an offset the time is UTC.
        {R"("2025-06-20T12:34:56.789Z")", "2025-06-20T12:34:56.789000+00:00"},
        {R"("2025-06-20T12:34:56+02:00")", "2025-06-20T12:34:56+02:00"},
        {R"("2025-06-20 12:34")", "2025-06-20T12:34:00+00:00"},
        {R"("2025-06-20T12:34:56.78")", "2025-06-20T12:34:56.780000+00:00"},
        {R"("2025-6-2T1:2:3")", "2025-06-02T01:02:03+00:00"},
        {R"("2025-06-20T12:34:56.78Z")", "none"},
        {R"("")", "none"},
        {"1750000000", "2025-06-15T15:06:40+00:00"},
        {"1750000000.5", "2025-06-15T15:06:40.500000+00:00"},
        {"-1", "1969-12-31T23:59:59+00:00"},
        {"1e300", "none"},
        {"99999999999999999999", "none"},
        {"null", "none"},
        {"true", "none"},
        {R"({"a": 1})", "none"},
    };
    // Numbers are epoch seconds, with any fraction kept to the microsecond. Values too large to
    // hold, and null, booleans and objects, give no instant rather than an error.
    const TimestampProcessor processor;
    for (const Case& c : cases) {
        EXPECT_EQ(iso_or_none(processor.parse_timestamp(Json::parse(c.value))), c.expected)
            << c.value;
    }
    // parse_instant keeps the offset of the Instant it is given: 3600 seconds stays 3600.
    EXPECT_EQ(processor.parse_instant(Instant{5, 3600}).offset_s, 3600);
}

TEST(TokenExtractor, SearchOrderDependsOnTheLineType) {
    struct Case {
        const char* line;
        const char* tokens;  // compact JSON of the result
    };
    const Case cases[] = {
        // Assistant: the message's usage first.
        {R"({"type": "assistant", "message": {"usage": {"input_tokens": 1, "output_tokens": 2}},
             "usage": {"input_tokens": 10, "output_tokens": 20}})",
         R"({"input_tokens": 1, "output_tokens": 2, "cache_creation_tokens": 0, "cache_read_tokens": 0, "total_tokens": 3})"},
        // Any other type: the line's usage first.
        {R"({"type": "user", "message": {"usage": {"input_tokens": 1, "output_tokens": 2}},
             "usage": {"input_tokens": 10, "output_tokens": 20}})",
         R"({"input_tokens": 10, "output_tokens": 20, "cache_creation_tokens": 0, "cache_read_tokens": 0, "total_tokens": 30})"},
        // Alternative key names, first non-zero wins; cache-only candidates do not win.
        {R"({"usage": {"cache_read_input_tokens": 9}, "message": {"usage": {"inputTokens": 0,
             "prompt_tokens": 4, "completion_tokens": 5, "cache_creation_input_tokens": 6,
             "cacheReadInputTokens": 7}}})",
         R"({"input_tokens": 4, "output_tokens": 5, "cache_creation_tokens": 6, "cache_read_tokens": 7, "total_tokens": 22})"},
        // The line itself is the last candidate.
        {R"({"input_tokens": 3, "outputTokens": 4, "cache_read_tokens": 1})",
         R"({"input_tokens": 3, "output_tokens": 4, "cache_creation_tokens": 0, "cache_read_tokens": 1, "total_tokens": 8})"},
        // Fractions are truncated; the total is the truncated sum of the values as read.
        {R"({"usage": {"input_tokens": 1.7, "output_tokens": 2.6}})",
         R"({"input_tokens": 1, "output_tokens": 2, "cache_creation_tokens": 0, "cache_read_tokens": 0, "total_tokens": 4})"},
        // Null, empty text and a "usage" that is not an object count as absent.
        {R"({"usage": "many", "message": {"usage": {"input_tokens": null, "inputTokens": "",
             "prompt_tokens": 8}}})",
         R"({"input_tokens": 8, "output_tokens": 0, "cache_creation_tokens": 0, "cache_read_tokens": 0, "total_tokens": 8})"},
        {R"({"message": "text only"})",
         R"({"input_tokens": 0, "output_tokens": 0, "cache_creation_tokens": 0, "cache_read_tokens": 0, "total_tokens": 0})"},
    };
    // In the third case the line-level usage has only cache reads, so it is passed over.
    // message.usage then supplies prompt_tokens 4 after the zero inputTokens, and total_tokens
    // includes both cache counts: 4 + 5 + 6 + 7 = 22. In the fraction case 1.7 + 2.6 = 4.3
    // truncates to 4, while the parts read 1 and 2.
    for (const Case& c : cases) {
        EXPECT_EQ(write_json(TokenExtractor::extract_tokens(Json::parse(c.line)),
                             utils::JsonStyle::compact),
                  c.tokens)
            << c.line;
    }
}

TEST(TokenExtractor, CountsThatAreNotUsableNumbersFail) {
    // Unlike null or empty text, which count as absent, numeric text, booleans, arrays and numbers
    // too large for a count raise DataError.
    for (const char* line : {
             R"({"usage": {"input_tokens": "100", "output_tokens": 1}})",
             R"({"usage": {"input_tokens": true}})",
             R"({"usage": {"input_tokens": [1]}})",
             R"({"usage": {"input_tokens": 1e30}})",
             R"({"usage": {"input_tokens": 18446744073709551615}})",
         }) {
        EXPECT_THROW(TokenExtractor::extract_tokens(Json::parse(line)), DataError) << line;
    }
}

TEST(DataConverter, ModelCandidatesInOrder) {
    struct Case {
        const char* line;
        const char* model;
    };
    const Case cases[] = {
        {R"({"message": {"model": "m1"}, "model": "m2"})", "m1"},
        {R"({"message": {"model": ""}, "model": "m2", "Model": "m3"})", "m2"},
        {R"({"Model": "m3", "usage": {"model": "m4"}})", "m3"},
        {R"({"usage": {"model": "m4"}, "request": {"model": "m5"}})", "m4"},
        {R"({"request": {"model": "m5"}})", "m5"},
        {R"({"message": {"model": 7}, "model": "m2"})", "m2"},
        {R"({})", "claude-3-5-sonnet"},
        // Containers after a winner are never looked into.
        {R"({"model": "m2", "usage": 5, "request": "x"})", "m2"},
    };
    // Candidates are tried in the order message.model, model, Model, usage.model, request.model,
    // and empty or non-text values are passed over. With none found the default
    // "claude-3-5-sonnet" is returned, unless a second argument gives another.
    for (const Case& c : cases) {
        EXPECT_EQ(DataConverter::extract_model_name(Json::parse(c.line)), c.model) << c.line;
    }
    EXPECT_EQ(DataConverter::extract_model_name(Json::parse("{}"), "unknown"), "unknown");
    // A candidate container that is present but is not an object raises DataError once the search
    // reaches it.
    for (const char* line : {R"({"message": "hi"})", R"({"message": null})", R"({"usage": [1]})",
                             R"({"request": "x"})"}) {
        EXPECT_THROW(DataConverter::extract_model_name(Json::parse(line)), DataError) << line;
    }
}

TEST(DataConverter, FlattensNestedMaps) {
    const Json nested = Json::parse(R"({"a": {"b": 1, "c": {"d": [1, 2]}, "e": {}}, "f": "x"})");
    // Nested keys join with dots, arrays stay whole as values, and an empty map such as "e" leaves
    // no key at all.
    EXPECT_EQ(write_json(DataConverter::flatten_nested_dict(nested), utils::JsonStyle::compact),
              R"({"a.b": 1, "a.c.d": [1, 2], "f": "x"})");
    // A prefix given as the second argument is joined in front of every key with a dot.
    EXPECT_EQ(write_json(DataConverter::flatten_nested_dict(Json::parse(R"({"k": {"v": 2}})"), "p"),
                         utils::JsonStyle::compact),
              R"({"p.k.v": 2})");
}

}  // namespace
}  // namespace tallyhawk::core
