/*
 * Tests how HistoryBuilder merges duplicate lines, undoes failed files and orders entries. The
 * same scripted Steps are fed in two ways: as UsageEntry objects priced before they are handed
 * over, and as IndexedLine rows the builder prices itself. Both must give the same result text. A
 * file step starts a file, a fail step calls roll_back_file for the file being read, and a line
 * step adds one line with an optional key and an optional entry. describe reduces the finished
 * history to one line per entry, which makes a whole case comparable as one string.
 */
#include "tallyhawk/data/usage_history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tallyhawk/data/usage_index.h"

namespace tallyhawk::data {
namespace {

// One step of a read: a file starts, a line comes (with a duplicate key or none, with an
// entry or none), or the file being read fails.
struct Step {
    // Kind defaults to line, so file() and fail() set only the kind and leave the other fields at
    // their defaults.
    enum class Kind { file, line, fail } kind = Kind::line;
    const char* key = nullptr;  // nullptr: the line has none
    bool has_entry = true;
    // Whole seconds; both builders turn them into microseconds, and describe divides them back.
    std::int64_t second = 0;  // its time
    std::int64_t input = 0;
    std::int64_t output = 0;
    const char* model = "claude-sonnet-4-20250514";
    const char* project = "/p";
};

Step file() {
    return Step{Step::Kind::file};
}
Step fail() {
    return Step{Step::Kind::fail};
}
Step line(const char* key, std::int64_t second, std::int64_t input, std::int64_t output,
          const char* model = "claude-sonnet-4-20250514", const char* project = "/p") {
    return Step{Step::Kind::line, key, true, second, input, output, model, project};
}
Step no_entry(const char* key, std::int64_t second) {
    // The key is kept but the entry is dropped. The case below shows such a line must not claim
    // its key.
    Step step = line(key, second, 0, 0);
    step.has_entry = false;
    return step;
}

// The entries as "second input/output model project" lines, in their order.
std::string describe(const UsageHistory& history) {
    std::string text;
    for (const HistoryEntry& entry : history.entries) {
        // Entries hold token counts and the model and project as indices, resolved through
        // history.tokens and history.texts.
        const core::TokenCounts tokens = history.tokens(entry);
        text += std::to_string(entry.utc_us / 1'000'000) + " " +
                std::to_string(tokens.input_tokens) + "/" + std::to_string(tokens.output_tokens) +
                " " + history.texts[entry.model] + " " + history.texts[entry.project] + "\n";
    }
    return text;
}

// The steps as the reader hands over lines it read just now (an entry made of each, priced).
UsageHistory build_from_entries(const std::vector<Step>& steps, std::string_view filter) {
    HistoryBuilder builder;
    core::PricingCalculator pricing;
    for (const Step& step : steps) {
        if (step.kind == Step::Kind::file) {
            builder.begin_file();
        } else if (step.kind == Step::Kind::fail) {
            builder.roll_back_file();
        } else {
            core::UsageEntry entry;
            entry.timestamp = utils::Instant{step.second * 1'000'000, 0};
            entry.input_tokens = step.input;
            entry.output_tokens = step.output;
            entry.model = std::string(step.model);
            entry.project = std::string(step.project);
            // The cost uses only input and output tokens; both cache counts are zero, as in the
            // index path.
            entry.cost_usd = pricing.calculate_cost_uncached(
                step.model, core::TokenCounts{step.input, step.output, 0, 0});
            // A null key becomes nullopt, and a line without an entry passes a null pointer.
            builder.add(step.key ? std::optional<std::string_view>(step.key) : std::nullopt,
                        step.has_entry ? &entry : nullptr);
        }
    }
    // The model filter is applied only at finish, after every duplicate has been resolved.
    return builder.finish(filter);
}

// The same steps as lines of the usage index, priced by the builder.
UsageHistory build_from_index(const std::vector<Step>& steps, std::string_view filter) {
    HistoryBuilder builder;
    for (const Step& step : steps) {
        if (step.kind == Step::Kind::file) {
            builder.begin_file();
        } else if (step.kind == Step::Kind::fail) {
            builder.roll_back_file();
        } else {
            IndexedLine line;
            line.time = utils::Instant{step.second * 1'000'000, 0};
            // The key is left unset when the step has none, matching nullopt in the entry path.
            if (step.key) {
                line.key = step.key;
            }
            line.has_entry = step.has_entry;
            line.tokens = core::TokenCounts{step.input, step.output, 0, 0};
            line.model = step.model;
            line.project = step.project;
            builder.add(line);
        }
    }
    return builder.finish(filter);
}

TEST(HistoryBuilder, CopiesFailedFilesAndOrderAsTheReaderMerges) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        const char* filter;
        const char* expected;
    };
    // In the first case, key "a" takes time 10, the Sonnet model and /p from its first copy. Its
    // counts come from the copy with the largest output: 2/9 beats 1/1 and 3/4.
    const Case cases[] = {
        {"the first copy gives time, model and project, the longest copy the counts",
         {file(), line("a", 10, 1, 1, "claude-sonnet-4-20250514", "/p"),
          line("a", 20, 2, 9, "claude-opus-4-20250514", "/q"), line("a", 30, 3, 4)},
         "all",
         "10 2/9 claude-sonnet-4-20250514 /p\n"},
        {"of copies with equal output counts the first counts",
         {file(), line("a", 10, 1, 5), line("a", 20, 7, 5)},
         "all",
         "10 1/5 claude-sonnet-4-20250514 /p\n"},
        {"copies count across files",
         {file(), line("a", 10, 1, 1), file(), line("a", 20, 2, 8), line("b", 30, 3, 3)},
         "all",
         "10 2/8 claude-sonnet-4-20250514 /p\n30 3/3 claude-sonnet-4-20250514 /p\n"},
        {"a failed file takes back its entries and the counts it gave earlier ones",
         {file(), line("a", 10, 1, 1), file(), line("a", 20, 2, 8), line("b", 30, 3, 3), fail()},
         "all",
         "10 1/1 claude-sonnet-4-20250514 /p\n"},
        {"the keys of a failed file stay taken: later copies make no entry",
         {file(), line("a", 10, 1, 1), fail(), file(), line("c", 30, 3, 3), line("a", 20, 2, 8)},
         "all",
         "30 3/3 claude-sonnet-4-20250514 /p\n"},
        {"a line without an entry does not take its key",
         {file(), no_entry("a", 10), line("a", 20, 2, 2)},
         "all",
         "20 2/2 claude-sonnet-4-20250514 /p\n"},
        {"lines without a key are all kept",
         {file(), line(nullptr, 10, 1, 1), line(nullptr, 10, 1, 1)},
         "all",
         "10 1/1 claude-sonnet-4-20250514 /p\n10 1/1 claude-sonnet-4-20250514 /p\n"},
        {"sorted by time, equal times in reading order",
         {file(), line("a", 30, 1, 1, "claude-sonnet-4-20250514", "/late"),
          line("b", 10, 2, 2, "claude-sonnet-4-20250514", "/first"), file(),
          line("c", 10, 3, 3, "claude-sonnet-4-20250514", "/second")},
         "all",
         "10 2/2 claude-sonnet-4-20250514 /first\n10 3/3 claude-sonnet-4-20250514 /second\n"
         "30 1/1 claude-sonnet-4-20250514 /late\n"},
        {"counts beyond 32 bits are kept whole",
         {file(), line("a", 10, 5'000'000'000, 1), line("b", 20, 3, 4'294'967'295),
          line("c", 30, 2, 2)},
         "all",
         "10 5000000000/1 claude-sonnet-4-20250514 /p\n"
         "20 3/4294967295 claude-sonnet-4-20250514 /p\n30 2/2 claude-sonnet-4-20250514 /p\n"},
        {"a longer copy replaces counts beyond 32 bits, and a failed file gives them back",
         {file(), line("a", 10, 5'000'000'000, 1), line("b", 20, 3, 3), file(), line("a", 30, 2, 8),
          line("b", 40, 6'000'000'000, 9), fail(), file(), line("a", 50, 4, 9)},
         "all",
         "10 4/9 claude-sonnet-4-20250514 /p\n20 3/3 claude-sonnet-4-20250514 /p\n"},
        {"the model filter comes after the duplicate test",
         {file(), line("a", 10, 1, 1, "gpt-4o"), line("a", 20, 2, 2), line("b", 30, 3, 3)},
         "anthropic",
         "30 3/3 claude-sonnet-4-20250514 /p\n"},
    };
    // Each case must come out the same through both builder inputs.
    for (const Case& c : cases) {
        EXPECT_EQ(describe(build_from_entries(c.steps, c.filter)), c.expected) << c.name;
        EXPECT_EQ(describe(build_from_index(c.steps, c.filter)), c.expected)
            << c.name << " (lines of the index)";
    }
}

TEST(HistoryBuilder, EntriesOfTheSameTimeStayInReadingOrder) {
    // Enough entries for the sort to move equal ones past each other if it could.
    std::vector<std::string> keys;
    std::vector<std::string> projects;
    // The keys and projects are fully built before any c_str pointer is taken. Steps store these
    // pointers, so a later reallocation of either vector would leave them dangling.
    for (int i = 0; i < 200; ++i) {
        keys.push_back("k" + std::to_string(i));
        projects.push_back("/" + std::to_string(i));
    }
    std::vector<Step> steps = {file()};
    std::string expected_early;
    std::string expected_late;
    for (int i = 0; i < 200; ++i) {
        // Every third line is at second 50 and the rest at 40. The expected text lists all 40s in
        // reading order, then all 50s in reading order, which only a stable sort produces.
        const std::int64_t second = i % 3 == 0 ? 50 : 40;
        steps.push_back(
            line(keys[i].c_str(), second, 1, 1, "claude-sonnet-4-20250514", projects[i].c_str()));
        (second == 40 ? expected_early : expected_late) +=
            std::to_string(second) + " 1/1 claude-sonnet-4-20250514 " + projects[i] + "\n";
    }
    EXPECT_EQ(describe(build_from_entries(steps, "all")), expected_early + expected_late);
    EXPECT_EQ(describe(build_from_index(steps, "all")), expected_early + expected_late);
}

}  // namespace
}  // namespace tallyhawk::data
