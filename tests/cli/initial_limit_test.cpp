/*
 * Checks get_initial_token_limit, which picks the token limit a monitoring run starts with. Fixed
 * plans map to a fixed number with no output and no analysis. The custom plan either announces its
 * explicit limit, or runs one analysis of the recent logs and announces a P90 figure, falling back
 * to 19,000 with a warning. Every test goes through run(), which captures the console text and the
 * log text separately and wraps the analysis function so its calls are counted. That count is how
 * a test proves that no log was read. Usage logs are written into a temporary home before the
 * call.
 */
#include "tallyhawk/cli/initial_limit.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_home.h"
#include "support/usage_log_fixture.h"
#include "tallyhawk/terminal/themes.h"
#include "tallyhawk/utils/json.h"
#include "tallyhawk/utils/logging.h"

namespace tallyhawk::cli {
namespace {

using testing::assistant_log_line;
using testing::epoch_now;
using testing::TempHome;
using utils::Json;

// The line print_themed writes for `text` in `style`: the expected bytes, colours included.
std::string themed(const std::string& text, const std::string& style) {
    std::ostringstream out;
    terminal::print_themed(text, style, out);
    return out.str();
}

// What one call produced: the limit returned, the console text, anything logged while logging was
// unconfigured, and how many times the analysis function was called.
struct LimitRun {
    std::int64_t limit = 0;
    std::string out;
    std::string log;
    int analyses = 0;
};

// Logging is reset before and after each test so a configuration left by another test cannot
// redirect the captured log text.
class InitialLimit : public ::testing::Test {
  protected:
    void SetUp() override { utils::reset_logging_for_tests(); }
    void TearDown() override { utils::reset_logging_for_tests(); }

    // The only data path handed to get_initial_token_limit, and the one the analysis options must
    // echo back.
    std::string logs() const { return (home.path() / "logs").string(); }

    void write_log(const std::vector<std::string>& lines) const {
        std::string text;
        for (const auto& line : lines) {
            text += line + "\n";
        }
        // Every call writes the same file, so each call replaces what an earlier case wrote; an
        // empty list leaves an empty log.
        home.write("logs/p/s.jsonl", text);
    }

    // With `fake` unset the real analysis reads the tree under logs(); `analyses` counts
    // the calls either way.
    LimitRun run(const core::RunArgs& args, monitoring::AnalyzeFunction fake = {}) const {
        LimitRun result;
        std::ostringstream out;
        std::ostringstream log;
        // For the life of this guard, warnings from the call go to `log`, which is how the
        // fallback cases see their "Failed to analyze" text.
        const utils::ScopedUnconfiguredStream capture(log);
        // The wrapper captures `result` by reference, so its counter ends up in the struct that is
        // returned.
        const monitoring::AnalyzeFunction counted = [&](const data::AnalyzeOptions& options) {
            ++result.analyses;
            return fake ? fake(options) : data::analyze_usage(options);
        };
        result.limit = get_initial_token_limit(args, {logs()}, out, counted);
        result.out = out.str();
        result.log = log.str();
        return result;
    }

    // With no limit given, the custom plan has nothing explicit to use and must derive one from
    // the logs.
    static core::RunArgs custom(std::optional<std::int64_t> limit = std::nullopt) {
        core::RunArgs args;
        args.plan = "custom";
        args.custom_limit_tokens = limit;
        return args;
    }

    TempHome home;
    // Taken once per test, so every log line's age is measured against the same instant.
    const std::int64_t now = epoch_now();
};

// Any plan but "custom" resolves without printing or analysing, including the empty plan and an
// unlisted name, which both get 19,000 like "pro".
TEST_F(InitialLimit, FixedPlansTakeTheirLimitSilently) {
    struct Case {
        std::string plan;
        std::int64_t limit;
    };
    const Case cases[] = {
        {"pro", 19000}, {"max5", 88000}, {"max20", 220000}, {"enterprise", 19000}, {"", 19000}};
    for (const auto& c : cases) {
        core::RunArgs args;
        args.plan = c.plan;
        args.custom_limit_tokens = 50000;  // only the custom plan listens to it
        const LimitRun result = run(args);
        EXPECT_EQ(result.limit, c.limit) << c.plan;
        EXPECT_EQ(result.out, "") << c.plan;
        EXPECT_EQ(result.analyses, 0) << c.plan;
    }
}

// The announcement prints the number with thousands separators; 50000 becomes "50,000".
TEST_F(InitialLimit, ExplicitCustomLimitReadsNoLog) {
    const LimitRun result = run(custom(50000));
    EXPECT_EQ(result.limit, 50000);
    EXPECT_EQ(result.out, themed("Using custom token limit: 50,000 tokens", "info"));
    EXPECT_EQ(result.analyses, 0);
}

// The first two lines form completed blocks of 20,000 and 30,000 tokens; only these two feed the
// estimate.
TEST_F(InitialLimit, P90OfTheRecentCompletedBlocks) {
    write_log({assistant_log_line(now - 30 * 3600, 15000, 5000, "a"),
               assistant_log_line(now - 20 * 3600, 20000, 10000, "b"),
               // older than 192 hours: a block of 900,000 tokens that must not count
               assistant_log_line(now - 200 * 3600, 800000, 100000, "old")});
    const LimitRun result = run(custom());
    EXPECT_EQ(result.limit, 37000);
    EXPECT_EQ(result.out, themed("Analyzing usage data to determine cost limits...", "info") +
                              themed("P90 session limit calculated: 37,000 tokens", "info"));
    // A successful estimate logs nothing, unlike every fallback path below.
    EXPECT_EQ(result.log, "");
}

// The fake returns no result, so only the options it was handed are checked: 192 hours back, no
// cache, no quick start, no warehouse write, and the run's filter and zone passed through.
TEST_F(InitialLimit, AsksForTheRecentUncachedAnalysisOfTheRunsDirectories) {
    core::RunArgs args = custom();
    args.filter_models = "sonnet";
    args.timezone = "Asia/Tokyo";
    std::optional<data::AnalyzeOptions> seen;
    run(args, [&](const data::AnalyzeOptions& options) {
        seen = options;
        return std::optional<data::AnalysisResult>();
    });
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->hours_back, 192);
    EXPECT_FALSE(seen->use_cache);
    EXPECT_FALSE(seen->quick_start);
    EXPECT_FALSE(seen->write_warehouse);
    EXPECT_EQ(seen->data_path, std::vector<std::string>{logs()});
    EXPECT_EQ(seen->filter_models, "sonnet");
    EXPECT_EQ(seen->timezone, "Asia/Tokyo");
}

// Each case reaches the same fallback by a different route: an empty result, a result without
// blocks, a thrown exception, and a real analysis that finds too little to estimate from.
TEST_F(InitialLimit, FallsBackToTheDefaultLimit) {
    const std::string analyzing =
        themed("Analyzing usage data to determine cost limits...", "info");
    const std::string fallback = themed("Using default limit as fallback", "warning");
    struct Case {
        const char* name;
        monitoring::AnalyzeFunction analyze;  // unset: the real analysis of the tree
        std::vector<std::string> lines;
        const char* warning;  // expected log text, "" for none
    };
    const Case cases[] = {
        {"no result",
         [](const data::AnalyzeOptions&) { return std::optional<data::AnalysisResult>(); },
         {},
         ""},
        {"no blocks",
         [](const data::AnalyzeOptions&) { return std::optional(data::AnalysisResult{}); },
         {},
         ""},
        {"analysis fails",
         [](const data::AnalyzeOptions&) -> std::optional<data::AnalysisResult> {
             // The exception's message is expected to follow "Failed to analyze usage data: " in
             // the log, so it is not swallowed.
             throw std::runtime_error("disk on fire");
         },
         {},
         "Failed to analyze usage data: disk on fire\n"},
        // One completed block leaves the estimate a single value, which it refuses.
        {"one completed block",
         {},
         {assistant_log_line(epoch_now() - 20 * 3600, 20000, 10000, "a")},
         "Failed to analyze usage data: "},
    };
    for (const auto& c : cases) {
        // Cases with no lines truncate the log file; only the last case gives the real analysis
        // something to read.
        write_log(c.lines);
        const LimitRun result = run(custom(), c.analyze);
        EXPECT_EQ(result.limit, 19000) << c.name;
        EXPECT_EQ(result.out, analyzing + fallback) << c.name;
        EXPECT_EQ(result.analyses, 1) << c.name;
        // rfind(prefix, 0) is 0 only when the log starts with the prefix; an empty prefix always
        // matches, so the next check is needed to tell "no warning" apart.
        EXPECT_EQ(result.log.rfind(c.warning, 0), 0u) << c.name << ": " << result.log;
        // Ties emptiness both ways: a case expecting no warning fails if anything was logged, and
        // one expecting a warning fails on an empty log.
        EXPECT_EQ(result.log.empty(), std::string(c.warning).empty()) << c.name;
    }
}

}  // namespace
}  // namespace tallyhawk::cli
