/*
 * Checks DataManager's time-to-live cache, its retry with back-off, its error reporting and the
 * options it hands to an analysis, by swapping its clock, sleeper and analyzer for test doubles.
 * Harness holds a hand-set time, records each requested wait instead of sleeping, logs every
 * AnalyzeOptions it receives and plays a script of outcomes, one step per analyzer call. Each
 * result carries a marker in entries_count, so a test can tell which scripted call produced the
 * data get_data returns. The error helpers fail in distinct ways, so FailureKinds can tell which
 * failures are retried.
 */
#include "tallyhawk/monitoring/data_manager.h"

#include <gtest/gtest.h>

#include "tallyhawk/core/models.h"

#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

namespace tallyhawk::monitoring {
namespace {

using utils::Json;
using Outcome = std::optional<data::AnalysisResult>;

// A data manager with a hand-driven clock, recorded back-off waits and a scripted analysis.
struct Harness {
    // Seconds returned by the injected clock; tests advance it by hand to age the cache.
    double now = 1000.0;
    // Waits the manager asked for, in seconds, recorded instead of slept so that retries cost no
    // time.
    std::vector<double> waits;
    int calls = 0;
    // The options of each analyzer call, in call order.
    std::vector<data::AnalyzeOptions> seen;
    // Step i of the script runs on call i (the last step repeats).
    std::vector<std::function<Outcome()>> script;
    DataManager manager;

    explicit Harness(double ttl = 5) : manager(ttl) {
        // The lambdas capture this, so a Harness must stay where it was built; a copy or move
        // would leave them pointing at the old object.
        manager.set_clock([this] { return now; });
        manager.set_sleeper(
            [this](std::chrono::duration<double> d) { waits.push_back(d.count()); });
        manager.set_analyzer([this](const data::AnalyzeOptions& options) {
            seen.push_back(options);
            // Clamping to the last index lets the final step answer every further call; for
            // example, a two-step script on call 5 runs step 1.
            const std::size_t step = std::min<std::size_t>(calls, script.size() - 1);
            ++calls;
            return script[step]();
        });
    }
};

// A result told apart by its entry count.
data::AnalysisResult result(int marker) {
    data::AnalysisResult analysis;
    analysis.entries_count = static_cast<std::size_t>(marker);
    return analysis;
}

// Reads the marker back from the shared result.
std::size_t marker_of(const AnalysisPtr& data) {
    return data->entries_count;
}

std::function<Outcome()> returns(int marker) {
    return [marker] { return Outcome(result(marker)); };
}

// A filesystem_error with permission_denied, a failure the manager retries.
std::function<Outcome()> access_error() {
    return []() -> Outcome {
        throw std::filesystem::filesystem_error("cannot read", "/logs/a.jsonl",
                                                std::make_error_code(std::errc::permission_denied));
    };
}

// Parses malformed text; FailureKinds expects this failure to stop after one call with no
// back-off.
std::function<Outcome()> format_error() {
    return []() -> Outcome {
        const Json broken = Json::parse("{broken");
        return broken.is_null() ? Outcome() : Outcome(result(0));
    };
}

// A DataError for a log value of the wrong type, which is not retried.
std::function<Outcome()> data_error() {
    return []() -> Outcome {
        throw core::DataError(core::DataError::Kind::wrong_type, "usage must be an object");
    };
}

// Any other exception. It is retried like an access error, and its text becomes last_error.
std::function<Outcome()> unexpected_error(const char* text) {
    return [text]() -> Outcome { throw std::runtime_error(text); };
}

// With no fetch yet, the cache age is infinite, so any time-to-live treats the cache as stale.
TEST(DataManager, NewManagerHasNoCache) {
    DataManager manager;
    EXPECT_TRUE(std::isinf(manager.cache_age()));
    EXPECT_FALSE(manager.last_error());
    EXPECT_FALSE(manager.last_successful_fetch_time());
}

TEST(DataManager, CallsWithinTheTimeToLiveShareOneAnalysis) {
    Harness h;
    h.script = {returns(1), returns(2)};
    const AnalysisPtr first = h.manager.get_data();
    // The age is clock minus fetch time: 1002 - 1000 = 2.
    h.now += 2.0;
    EXPECT_DOUBLE_EQ(h.manager.cache_age(), 2.0);
    const AnalysisPtr second = h.manager.get_data();
    EXPECT_EQ(h.calls, 1);
    EXPECT_EQ(first.get(), second.get());  // the very same result, not a copy
    EXPECT_EQ(h.manager.last_successful_fetch_time(), 1000.0);

    h.now += 3.0;  // exactly the time-to-live: still fresh
    EXPECT_EQ(marker_of(h.manager.get_data()), 1u);
    // At 1005.5 the age of 5.5 exceeds the 5-second time-to-live, so the second scripted step
    // runs.
    h.now += 0.5;
    EXPECT_EQ(marker_of(h.manager.get_data()), 2u);
    EXPECT_EQ(h.calls, 2);
}

TEST(DataManager, ForcedCallAnalysesDespiteAFreshCache) {
    Harness h;
    h.script = {returns(1), returns(2)};
    h.manager.get_data();
    EXPECT_EQ(marker_of(h.manager.get_data(true)), 2u);
    EXPECT_EQ(h.calls, 2);
}

TEST(DataManager, InvalidatedCacheIsForgotten) {
    Harness h;
    h.script = {returns(1), returns(2)};
    h.manager.get_data();
    h.manager.invalidate_cache();
    EXPECT_TRUE(std::isinf(h.manager.cache_age()));
    EXPECT_EQ(marker_of(h.manager.get_data()), 2u);
}

TEST(DataManager, RetriesAccessErrorsWithBackOff) {
    Harness h;
    // Two failures and then a success make three calls and two waits.
    h.script = {access_error(), access_error(), returns(7)};
    const AnalysisPtr data = h.manager.get_data();
    ASSERT_TRUE(data);
    EXPECT_EQ(marker_of(data), 7u);
    EXPECT_EQ(h.calls, 3);
    // Each wait doubles the one before: 0.1 seconds, then 0.2.
    EXPECT_EQ(h.waits, (std::vector<double>{0.1, 0.2}));
    EXPECT_FALSE(h.manager.last_error());
}

TEST(DataManager, FailureKinds) {
    struct Case {
        const char* name;
        std::function<Outcome()> failure;
        int calls;
        std::vector<double> waits;
    };
    // Retried kinds make three calls with waits of 0.1 and 0.2 seconds; the others stop after one
    // call. Every kind makes get_data return null and sets last_error.
    const Case cases[] = {
        {"access error retried", access_error(), 3, {0.1, 0.2}},
        {"format error not retried", format_error(), 1, {}},
        {"unusable log value not retried", data_error(), 1, {}},
        {"unexpected error retried", unexpected_error("boom"), 3, {0.1, 0.2}},
    };
    for (const auto& c : cases) {
        Harness h;
        h.script = {c.failure};
        EXPECT_FALSE(h.manager.get_data()) << c.name;
        EXPECT_EQ(h.calls, c.calls) << c.name;
        EXPECT_EQ(h.waits, c.waits) << c.name;
        EXPECT_TRUE(h.manager.last_error()) << c.name;
    }
}

TEST(DataManager, ForcedFailureFallsBackToAFreshCache) {
    struct Case {
        double age;
        bool cached;
    };
    // The forced call comes when the cache is 5.0 s or 5.1 s old. Only 5.0 is within the 5-second
    // limit, so only that case falls back to the cached result.
    for (const Case c : {Case{5.0, true}, Case{5.1, false}}) {
        Harness h;
        // Call 1 fills the cache. The forced call's attempts then run "first", "last" and "last"
        // again (the last step repeats), so last_error ends as "last".
        h.script = {returns(1), unexpected_error("first"), unexpected_error("last")};
        h.manager.get_data();
        h.now += c.age;
        const AnalysisPtr data = h.manager.get_data(true);
        EXPECT_EQ(static_cast<bool>(data), c.cached) << c.age;
        EXPECT_EQ(h.manager.last_error(), "last") << c.age;
        EXPECT_EQ(h.manager.last_successful_fetch_time(), 1000.0);
    }
}

TEST(DataManager, NoResultStopsAttemptingAndKeepsTheLastError) {
    Harness h;
    // An empty outcome ends the attempts at once, with no wait.
    h.script = {returns(1), [] { return Outcome(); }};
    h.manager.get_data();
    EXPECT_EQ(marker_of(h.manager.get_data(true)), 1u);  // fresh cache serves
    EXPECT_EQ(h.calls, 2);
    EXPECT_TRUE(h.waits.empty());

    Harness empty;
    empty.script = {format_error(), [] { return Outcome(); }};
    empty.manager.get_data();
    EXPECT_FALSE(empty.manager.get_data());
    // The format error of the first call set last_error. The empty outcome does not clear it, and
    // with no cache get_data returns null.
    EXPECT_TRUE(empty.manager.last_error());  // left as it was
}

TEST(DataManager, PassesItsSettingsToTheAnalysis) {
    Harness h;
    // A manager of its own, built with a time-to-live of 5, 192 hours back and two data paths,
    // whose analyzer copies the options it receives.
    DataManager manager(5, 192, std::vector<std::string>{"/a", "/b"});
    manager.set_filter_models("anthropic");
    manager.set_write_warehouse(true);
    manager.set_warehouse_file("/w.json");
    manager.set_warehouse_retention_days(30);
    data::AnalyzeOptions seen;
    manager.set_analyzer([&](const data::AnalyzeOptions& options) {
        seen = options;
        return Outcome(result(1));
    });
    manager.get_data();
    EXPECT_EQ(seen.hours_back, 192);
    EXPECT_FALSE(seen.quick_start);
    EXPECT_FALSE(seen.use_cache);
    EXPECT_EQ(seen.data_path, (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(seen.filter_models, "anthropic");
    EXPECT_TRUE(seen.write_warehouse);
    EXPECT_EQ(seen.warehouse_file, "/w.json");
    EXPECT_EQ(seen.warehouse_retention_days, 30);
    EXPECT_EQ(seen.memo, nullptr);     // a single read gains nothing from a memo
    EXPECT_FALSE(seen.block_entries);  // nothing shows a block's entries
}

TEST(DataManager, AManagerThatKeepsReadsHandsEveryAnalysisTheSameMemo) {
    // A time-to-live of 0 and forced calls make both calls analyse afresh.
    DataManager manager(0, 192);
    std::vector<std::shared_ptr<data::AnalysisMemo>> seen;
    manager.set_analyzer([&](const data::AnalyzeOptions& options) {
        EXPECT_FALSE(options.block_entries);
        seen.push_back(options.memo);
        return Outcome(result(1));
    });
    // After keep_reads, both analyses receive one and the same non-null memo, whereas the plain
    // manager in the previous test passes none.
    manager.keep_reads();
    manager.get_data(true);
    manager.get_data(true);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0], nullptr);
    EXPECT_EQ(seen[0], seen[1]);
}

}  // namespace
}  // namespace tallyhawk::monitoring
