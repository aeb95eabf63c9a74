/*
 * Tests load_usage_entries and the per-line reader end to end on temporary directories. They cover
 * how one JSON line maps to a usage entry, how copies of one response across lines and files
 * merge, and how the time cut-off, raw-line scopes and model filter select. They also cover how
 * bad lines and unreadable files are logged and skipped, how directory trees are walked, and that
 * every thread count and range size gives the same entries, raw lines and progress. Line builds
 * valid assistant lines with changeable fields, options_for aims a read at one directory with a
 * fixed now, and describe flattens an entry into comparable text.
 */
#include "tallyhawk/data/reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_home.h"
#include "tallyhawk/data/analyzer.h"
#include "tallyhawk/data/usage_index.h"
#include "tallyhawk/utils/logging.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tallyhawk::data {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using utils::Json;

// 2025-06-20T12:00:00Z
const utils::Instant NOW{1'750'420'800'000'000, 0};

// The defaults form one valid assistant line with message msg_1 and request req_1. Tests copy it
// and change only the fields their case needs.
struct Line {
    std::string time = "2025-06-20T10:00:00.000Z";
    std::string message_id = "msg_1";
    std::string request_id = "req_1";
    std::int64_t input = 10;
    std::int64_t output = 20;
    std::int64_t cache_creation = 0;
    std::int64_t cache_read = 0;
    std::string model = "claude-sonnet-4-20250514";
    std::string cwd = "/home/dev/project";
    std::string type = "assistant";

    // The counts go under message.usage, as on assistant lines. An empty request_id leaves
    // requestId out entirely, so the line has no request id rather than an empty one.
    std::string text() const {
        Json usage = {{"input_tokens", input},
                      {"output_tokens", output},
                      {"cache_creation_input_tokens", cache_creation},
                      {"cache_read_input_tokens", cache_read}};
        Json line = {{"cwd", cwd}, {"type", type}};
        line["message"] = {{"id", message_id}, {"model", model}, {"usage", usage}};
        if (!request_id.empty()) {
            line["requestId"] = request_id;
        }
        line["timestamp"] = time;
        return line.dump();
    }
};

// Adds a newline after every text, including the last, so each line is complete in the file.
std::string lines(std::initializer_list<std::string> texts) {
    std::string out;
    for (const std::string& text : texts) {
        out += text + "\n";
    }
    return out;
}

// Fixing now makes every hour-based cut-off and file-age check independent of the real clock.
ReadOptions options_for(const fs::path& root) {
    ReadOptions options;
    options.data_path = std::vector<std::string>{root.string()};
    options.now = NOW;
    return options;
}

std::string describe(const core::UsageEntry& e) {
    std::ostringstream out;
    // The order is time, the four token counts separated by slashes, cost after a dollar sign,
    // model, message id, request id and project. An empty field leaves a double space, as some
    // expected texts show.
    out << utils::to_iso(e.timestamp) << " " << e.input_tokens << "/" << e.output_tokens << "/"
        << e.cache_creation_tokens << "/" << e.cache_read_tokens << " $" << e.cost_usd << " "
        << e.model << " " << e.message_id << " " << e.request_id << " " << e.project;
    return out.str();
}

std::vector<std::string> describe_all(const std::vector<core::UsageEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        out.push_back(describe(e));
    }
    return out;
}

// Compares two lists and names the first difference instead of printing both lists.
template <class T>
::testing::AssertionResult same_lists(const std::vector<T>& actual,
                                      const std::vector<T>& expected) {
    // Reports only the size mismatch or the index of the first differing item, so a failure stays
    // short even for long lists.
    if (actual.size() != expected.size()) {
        return ::testing::AssertionFailure()
               << actual.size() << " items instead of " << expected.size();
    }
    for (std::size_t i = 0; i < actual.size(); ++i) {
        if (!(actual[i] == expected[i])) {
            return ::testing::AssertionFailure() << "item " << i << " differs";
        }
    }
    return ::testing::AssertionSuccess();
}

// Captures warnings and errors logged before logging is configured (as in tests).
class CapturedLog {
  public:
    // m_stream is declared before m_scope, so the stream is built first and destroyed last, and it
    // outlives the scope that writes to it.
    CapturedLog() : m_scope(m_stream) {}
    std::string text() const { return m_stream.str(); }

  private:
    std::ostringstream m_stream;
    utils::ScopedUnconfiguredStream m_scope;
};

// ---- Mapping ---------------------------------------------------------------------------

TEST(LogReader, MapsEveryLineLikeTheMapper) {
    // Each case is mapped twice: by LogLineReader alone, and by writing it to a file and loading
    // it. Both must give the same description, or both none.
    struct Case {
        const char* line;
        const char* expected;  // describe() of the entry, or "none"
    };
    // In the accepted cases, trailing and leading spaces are trimmed from the project, a numeric
    // timestamp counts as seconds, and the cost follows the model: 100 input and 200 output on
    // haiku give $0.000275, while unknown models cost $0. In the rejected ones, a line needs a
    // readable timestamp and input or output tokens, and each count must be a whole number from 0
    // to 2^40. So 1099511627776 is kept, one more is rejected, and strings, fractions, exponents
    // and negatives all reject the line.
    const Case cases[] = {
        {R"({"type":"assistant","timestamp":"2025-06-20T10:00:00.500Z","requestId":"r1","cwd":" /p ",
             "message":{"id":"m1","model":"claude-3-haiku","usage":{"input_tokens":100,"output_tokens":200}}})",
         "2025-06-20T10:00:00.500000+00:00 100/200/0/0 $0.000275 claude-3-haiku m1 r1 /p"},
        // "request_id" is preferred for the field, "message_id" over "message"."id".
        {R"({"timestamp":"2025-06-20T10:00:00Z","request_id":"r2","requestId":"r1","message_id":"top",
             "message":{"id":"m1"},"usage":{"input_tokens":1,"output_tokens":1},"workspace":{"path":"/ws"}})",
         "2025-06-20T10:00:00+00:00 1/1/0/0 $0 unknown top r2 /ws"},
        {R"({"timestamp":1750000000,"usage":{"input_tokens":1},"project":"  ","projectPath":"/pp"})",
         "2025-06-15T15:06:40+00:00 1/0/0/0 $0 unknown  unknown /pp"},
        // Offsets are kept.
        {R"({"timestamp":"2025-06-20T12:30:00+02:00","usage":{"input_tokens":1000000},"model":"claude-opus-4-1"})",
         "2025-06-20T12:30:00+02:00 1000000/0/0/0 $15 claude-opus-4-1  unknown unknown"},
        // Numeric ids are written in their text form.
        {R"({"timestamp":"2025-06-20T10:00:00Z","usage":{"input_tokens":1},"message_id":42,"requestId":7})",
         "2025-06-20T10:00:00+00:00 1/0/0/0 $0 unknown 42 7 unknown"},
        // Duplicate keys: the last one counts, as in any JSON map.
        {R"({"timestamp":"2025-06-20T10:00:00Z","usage":{"input_tokens":1},"usage":{"input_tokens":2}})",
         "2025-06-20T10:00:00+00:00 2/0/0/0 $0 unknown  unknown unknown"},
        {R"({"type":"user","timestamp":"2025-06-20T10:00:00Z","message":"plain text"})", "none"},
        {R"({"usage":{"input_tokens":1}})", "none"},
        {R"({"timestamp":"2025-06-20T10:00:00.78Z","usage":{"input_tokens":1}})", "none"},
        {R"({"timestamp":"2025-06-20T10:00:00Z","usage":{"cache_read_input_tokens":5}})", "none"},
        {R"({"timestamp":"2025-06-20T10:00:00Z","usage":{"input_tokens":1},"request":"x"})",
         "none"},
        {R"({"timestamp":"2025-06-20T10:00:00Z","usage":{"input_tokens":1},"message":null})",
         "none"},
        {R"({"timestamp":"2025-06-20T10:00:00Z","usage":{"input_tokens":"12"}})", "none"},
        {R"({"timestamp":"2025-06-20T10:00:00Z","usage":{"input_tokens":1e30}})", "none"},
        {R"({"timestamp":null,"usage":{"input_tokens":1}})", "none"},
        // Counts must lie from 0 to 2^40; any other count makes the line's usage malformed.
        {R"({"timestamp":"2025-06-20T10:00:00Z","usage":{"input_tokens":1099511627776}})",
         "2025-06-20T10:00:00+00:00 1099511627776/0/0/0 $0 unknown  unknown unknown"},
        {R"({"timestamp":"2025-06-20T10:00:00Z","usage":{"input_tokens":1099511627777}})", "none"},
        {R"({"timestamp":"2025-06-20T10:00:00Z","usage":{"input_tokens":100,"output_tokens":-1}})",
         "none"},
        {R"({"timestamp":"2025-06-20T10:00:00Z","usage":{"input_tokens":-9223372036854775808,"output_tokens":5}})",
         "none"},
        {R"({"timestamp":"2025-06-20T10:00:00Z","usage":{"input_tokens":5000000000000000000}})",
         "none"},
        {R"({"timestamp":"2025-06-20T10:00:00Z","usage":{"input_tokens":1,"output_tokens":18446744073709551615}})",
         "none"},
        {R"({"timestamp":"2025-06-20T10:00:00Z","usage":{"input_tokens":1,"cache_read_input_tokens":1e19}})",
         "none"},
        {R"({"timestamp":"2025-06-20T10:00:00Z","usage":{"input_tokens":1,"cache_creation_input_tokens":-0.5}})",
         "none"},
    };
    // One reader serves all cases, so a case's result must not depend on the cases read before it.
    LogLineReader line_reader;
    for (const Case& c : cases) {
        const LineOutcome alone = line_reader.read(c.line);
        const auto& mapped = alone.entry;
        EXPECT_EQ(mapped ? describe(*mapped) : "none", c.expected) << c.line;

        std::string text(c.line);
        // Raw strings span several source lines; erasing the newlines keeps each case a single
        // file line.
        std::erase(text, '\n');  // one line in the file
        const TempDir dir;
        dir.write("p/s.jsonl", text + "\n");
        const LoadResult read = load_usage_entries(options_for(dir.path()));
        ASSERT_EQ(read.entries.size(), mapped ? 1u : 0u) << c.line;
        if (mapped) {
            EXPECT_EQ(describe(read.entries[0]), c.expected);
            // An entry loaded from a directory takes that directory's text as its account, while
            // the lone mapping keeps the default source.
            EXPECT_EQ(read.entries[0].source.account, dir.path().string());
            EXPECT_EQ(mapped->source, core::default_source());
        }
    }
}

TEST(LogReader, EntriesShareTheTextsTheyRepeat) {
    const TempDir dir;
    Line a;
    Line b;
    b.time = "2025-06-20T10:01:00.000Z";
    b.message_id = "msg_2";
    Line c;
    c.time = "2025-06-20T10:02:00.000Z";
    c.message_id = "msg_3";
    c.model = "claude-opus-4-20250514";
    dir.write("p/s.jsonl", lines({a.text(), b.text(), c.text()}));
    const LoadResult read = load_usage_entries(options_for(dir.path()));
    ASSERT_EQ(read.entries.size(), 3u);
    const auto& [first, second, third] =
        std::tie(read.entries[0], read.entries[1], read.entries[2]);
    // Matching data pointers show that repeated model, project and source texts share one storage
    // instead of one copy per entry.
    EXPECT_EQ(first.model.str().data(), second.model.str().data());
    EXPECT_EQ(third.model, "claude-opus-4-20250514");
    EXPECT_EQ(first.project.str().data(), third.project.str().data());
    EXPECT_EQ(first.source.account->str().data(), third.source.account->str().data());
    EXPECT_EQ(first.source.kind.str().data(), third.source.kind.str().data());
}

TEST(LogReader, ReadsOnAfterLinesOfSeveralMegabytes) {
    // Lines beyond the few megabytes each thread keeps room for give their pages back; the
    // lines after them must read as before.
    const TempDir dir;
    // 9 MiB of text inside a user tool result makes a line that maps to no entry but must still be
    // read past.
    const std::string big_text(9 << 20, 'x');
    Json tool_result = {{"type", "user"}, {"timestamp", "2025-06-20T10:00:30.000Z"}};
    tool_result["message"] = {
        {"role", "user"},
        {"content", Json::array({{{"type", "tool_result"}, {"content", big_text}}})}};
    Line first;
    Line second;
    second.time = "2025-06-20T10:01:00.000Z";
    second.message_id = "msg_2";
    second.output = 33;
    // third copies second but differs in time, message id and output, so each entry can be told
    // apart by its output.
    Line third = second;
    third.time = "2025-06-20T10:02:00.000Z";
    third.message_id = "msg_3";
    third.output = 44;
    const std::string big = tool_result.dump();
    dir.write("p/s.jsonl", lines({first.text(), big, second.text(), big, third.text()}));
    const LoadResult read = load_usage_entries(options_for(dir.path()));
    ASSERT_EQ(read.entries.size(), 3u);
    EXPECT_EQ(read.entries[0].output_tokens, 20);
    EXPECT_EQ(read.entries[1].output_tokens, 33);
    EXPECT_EQ(read.entries[2].message_id, "msg_3");
    EXPECT_EQ(read.entries[2].output_tokens, 44);
}

TEST(LogReader, CachedModeUsesTheCarriedCost) {
    const TempDir dir;
    // In cached mode the first line's "cost" of 0.5 wins over cost_usd. In the second, a zero cost
    // gives way to the string "0.125". The third carries no cost, so 3 input tokens are priced for
    // the model as $0.000045. The fourth's unreadable cost drops the line.
    dir.write(
        "p/s.jsonl",
        lines(
            {R"({"timestamp":"2025-06-20T10:00:00Z","usage":{"input_tokens":1},"cost":0.5,"cost_usd":0.25})",
             R"({"timestamp":"2025-06-20T10:01:00Z","usage":{"input_tokens":2},"cost":0,"cost_usd":"0.125"})",
             R"({"timestamp":"2025-06-20T10:02:00Z","usage":{"input_tokens":3},"model":"claude-3-opus"})",
             R"({"timestamp":"2025-06-20T10:03:00Z","usage":{"input_tokens":4},"cost_usd":"cheap"})"}));
    ReadOptions options = options_for(dir.path());
    options.mode = core::CostMode::CACHED;
    const LoadResult cached = load_usage_entries(options);
    ASSERT_EQ(cached.entries.size(), 3u);
    EXPECT_EQ(cached.entries[0].cost_usd, 0.5);
    EXPECT_EQ(cached.entries[1].cost_usd, 0.125);
    EXPECT_EQ(cached.entries[2].cost_usd, 0.000045);

    options.mode = core::CostMode::CALCULATED;
    // Calculated mode ignores carried costs, so the line with the unreadable cost is kept as the
    // fourth entry.
    EXPECT_EQ(load_usage_entries(options).entries.size(), 4u);
}

// ---- Duplicates ------------------------------------------------------------------------

TEST(LogReader, DuplicateRules) {
    struct Case {
        const char* name;
        std::vector<std::string> file_a;
        std::vector<std::string> file_b;  // read after file_a (another directory)
        std::vector<std::string> expected;
    };
    Line base;
    Line no_request = base;
    no_request.request_id = "";
    Line untimed = base;
    untimed.time = "";
    Line later = base;
    later.time = "2025-06-20T10:05:00.000Z";
    later.cwd = "/elsewhere";
    later.output = 300;
    // The entry expected when base's copies merge: 10 input and 20 output tokens cost $0.00033.
    const std::string first =
        "2025-06-20T10:00:00+00:00 10/20/0/0 $0.00033 "
        "claude-sonnet-4-20250514 msg_1 req_1 /home/dev/project";
    // Without a requestId there is no key, so both copies stay. The untimed copy maps to no entry
    // and so leaves the key to the timed copy in the second directory. The resumed copy's 300
    // output replaces 20 and raises the cost to $0.00453, while time, cwd and project stay those
    // of the first copy.
    const Case cases[] = {
        {"same response in two files", {base.text()}, {base.text()}, {first}},
        {"no request id: never merged",
         {no_request.text(), no_request.text()},
         {},
         {"2025-06-20T10:00:00+00:00 10/20/0/0 $0.00033 claude-sonnet-4-20250514 msg_1 unknown "
          "/home/dev/project",
          "2025-06-20T10:00:00+00:00 10/20/0/0 $0.00033 claude-sonnet-4-20250514 msg_1 unknown "
          "/home/dev/project"}},
        {"a copy without an entry does not claim the key",
         {untimed.text()},
         {base.text()},
         {first}},
        // A later copy with more output tokens lends its counts, not its time or project.
        {"resumed session copy",
         {base.text()},
         {later.text()},
         {"2025-06-20T10:00:00+00:00 10/300/0/0 $0.00453 claude-sonnet-4-20250514 msg_1 req_1 "
          "/home/dev/project"}},
    };
    for (const Case& c : cases) {
        const TempDir dir;
        std::string a;
        std::string b;
        for (const auto& text : c.file_a) {
            a += text + "\n";
        }
        for (const auto& text : c.file_b) {
            b += text + "\n";
        }
        dir.write("a/p/s.jsonl", a);
        dir.write("b/p/s.jsonl", b);
        ReadOptions options = options_for(dir.path());
        // The order of the directories decides which copy counts as the first.
        options.data_path =
            std::vector<std::string>{(dir.path() / "a").string(), (dir.path() / "b").string()};
        EXPECT_EQ(describe_all(load_usage_entries(options).entries), c.expected) << c.name;
    }
}

TEST(LogReader, WithoutIdsEntriesAndCopiesStayTheSame) {
    Line base;
    Line no_request = base;
    no_request.request_id = "";
    Line later = base;
    later.time = "2025-06-20T10:05:00.000Z";
    later.output = 300;
    Line other = base;
    other.message_id = "msg_2";
    other.model = "claude-opus-4-20250514";
    other.time = "2025-06-20T09:00:00.000Z";
    const TempDir dir;
    // The two files hold base three times (once as the later copy), other once and no_request
    // twice. Expected are 4 entries: one merged base, other, and the two no_request lines, which
    // never merge.
    dir.write("a/p/s.jsonl", lines({base.text(), other.text(), no_request.text()}));
    dir.write("a/q/t.jsonl", lines({later.text(), no_request.text(), base.text()}));
    const ReadOptions with_ids = options_for(dir.path() / "a");
    std::vector<core::UsageEntry> expected = load_usage_entries(with_ids).entries;
    ASSERT_EQ(expected.size(), 4u);
    // With keep_ids off the same entries are expected, only without ids; merging must still use
    // the ids while reading.
    for (core::UsageEntry& entry : expected) {
        entry.message_id.clear();
        entry.request_id.clear();
    }
    const auto index = std::make_shared<UsageIndex>();
    index->set_racy_window(std::chrono::nanoseconds{0});  // the second read replays the index
    const struct {
        const char* name;
        std::shared_ptr<UsageIndex> index;
    } cases[] = {{"fresh", nullptr}, {"building the index", index}, {"from the index", index}};
    for (const auto& c : cases) {
        ReadOptions without = with_ids;
        without.keep_ids = false;
        without.usage_index = c.index;
        EXPECT_EQ(describe_all(load_usage_entries(without).entries), describe_all(expected))
            << c.name;
    }
}

TEST(LogReader, StreamedCopiesTakeTheLargestOutput) {
    const fs::path fixture = testing::fixture_path("reader/streamed_response");
    ReadOptions options = options_for(fixture);
    options.include_raw = true;
    // Every raw line is kept here, which shows which copies count as duplicates.
    options.raw_scope = RawLineScope::all;
    const LoadResult read = load_usage_entries(options);
    // Four lines of one response (output 3, 3, 278, 3 on the copy in the resumed file) and one
    // plain response. The entry keeps the first copy's time and takes 278.
    ASSERT_EQ(read.entries.size(), 2u);
    const core::UsageEntry& response = read.entries[0];
    EXPECT_EQ(utils::to_iso(response.timestamp), "2025-06-20T10:00:01.100000+00:00");
    EXPECT_EQ(response.message_id, "msg_stream");
    EXPECT_EQ(response.input_tokens, 4);
    EXPECT_EQ(response.output_tokens, 278);
    EXPECT_EQ(response.cache_creation_tokens, 1200);
    EXPECT_EQ(response.cache_read_tokens, 15000);
    // The cost is recomputed from the merged counts, with the largest output of 278.
    EXPECT_EQ(response.cost_usd,
              core::PricingCalculator().calculate_cost("claude-sonnet-4-20250514",
                                                       core::TokenCounts{4, 278, 1200, 15000}));
    EXPECT_EQ(read.entries[1].message_id, "msg_other");
    // The later copies are duplicates: no raw lines of their own.
    ASSERT_TRUE(read.raw_lines);
    EXPECT_EQ(read.raw_lines->size(), 3u);  // first copy, the user line, the other response
}

// ---- Cut-off, raw lines, model filter --------------------------------------------------

TEST(LogReader, CutOffDropsOldLinesBeforeAnythingElse) {
    Line old_line;
    // old_line sits one second before the 24-hour cut-off from NOW and recent exactly on it, so a
    // time equal to the cut-off is kept.
    old_line.time = "2025-06-19T11:59:59.000Z";
    Line recent = old_line;
    recent.time = "2025-06-19T12:00:00.000Z";
    recent.message_id = "msg_2";
    const std::string system_old =
        R"({"type":"system","content":"limit reached","timestamp":"2025-06-18T00:00:00Z"})";
    const std::string system_untimed =
        R"({"type":"system","content":"rate limit","timestamp":"x"})";
    const TempDir dir;
    dir.write("p/s.jsonl", lines({old_line.text(), recent.text(), system_old, system_untimed}));
    ReadOptions options = options_for(dir.path());
    options.include_raw = true;
    options.raw_scope = RawLineScope::all;

    // With the window set, the old assistant line and the old system line drop out of both
    // results, while the system line with an unreadable timestamp stays among the raw lines.
    options.hours_back = 24;
    LoadResult read = load_usage_entries(options);
    ASSERT_EQ(read.entries.size(), 1u);
    EXPECT_EQ(read.entries[0].message_id, "msg_2");
    ASSERT_EQ(read.raw_lines->size(), 2u);  // the recent line and the untimed system line
    EXPECT_EQ((*read.raw_lines)[1]["timestamp"], "x");

    // Zero hours and no value both switch the cut-off off, so every line comes back.
    for (const std::optional<double> none : {std::optional<double>(0.0), std::optional<double>()}) {
        options.hours_back = none;
        read = load_usage_entries(options);
        EXPECT_EQ(read.entries.size(), 2u);
        EXPECT_EQ(read.raw_lines->size(), 4u);
    }
}

TEST(LogReader, RawLinesCarryTheSourceAndKeepReadingOrder) {
    const TempDir dir;
    Line gpt;
    gpt.model = "gpt-4o";
    gpt.time = "2025-06-20T11:00:00.000Z";
    Line claude;
    claude.message_id = "msg_2";
    dir.write(
        "p/s.jsonl",
        lines(
            {gpt.text(), claude.text(),
             R"({"type":"system","content":"x","source":{"kind":"mine"},"timestamp":"2025-06-20T09:00:00Z"})"}));
    ReadOptions options = options_for(dir.path());
    options.include_raw = true;
    options.raw_scope = RawLineScope::all;
    // The filter drops the gpt entry but keeps its raw line, so raw lines follow reading order
    // regardless of the model filter.
    options.filter_models = "anthropic";
    const LoadResult read = load_usage_entries(options);
    ASSERT_EQ(read.entries.size(), 1u);
    EXPECT_EQ(read.entries[0].model, "claude-sonnet-4-20250514");
    ASSERT_EQ(read.raw_lines->size(), 3u);
    EXPECT_EQ((*read.raw_lines)[0]["message"]["model"], "gpt-4o");
    const Json& system = (*read.raw_lines)[2];
    // The line's own source object is replaced with the reader's kind and the directory text as
    // account.
    EXPECT_EQ(system["source"]["kind"], "claude_code_jsonl");
    EXPECT_EQ(system["source"]["account"], dir.path().string());
    EXPECT_EQ(system.begin().key(), "type");  // a shallow copy in the line's own key order

    options.include_raw = false;
    EXPECT_FALSE(load_usage_entries(options).raw_lines);
    // With the filter value "everything", both entries are kept.
    options.filter_models = "everything";
    EXPECT_EQ(load_usage_entries(options).entries.size(), 2u);
}

TEST(LogReader, LimitCandidatesAreTheLinesLimitDetectionReads) {
    struct Case {
        const char* line;
        bool candidate;
    };
    const Case cases[] = {
        {R"({"type":"system","content":"Usage LIMIT"})", true},
        {R"({"type":"system","content":"Rate exceeded"})", true},
        // Most system lines name no limit; "rate" only counts as a word of its own.
        {R"({"type":"system","content":"Accurate summary generated"})", false},
        {R"({"type":"system","content":{"text":"limit reached"}})", false},
        {R"({"type":"system"})", false},
        {R"({"type":"user","message":{"content":[{"type":"tool_result","content":[{"type":"text","text":"Usage LIMIT Reached|1750000000"}]}]}})",
         true},
        // A tool result whose content is one text is not read by limit detection.
        {R"({"type":"user","message":{"content":[{"type":"tool_result","content":"5-hour limit reached"}]}})",
         false},
        {R"({"type":"user","message":{"content":[{"type":"tool_result","content":[{"type":"text","text":"all good"}]}]}})",
         false},
        {R"({"type":"user","message":{"content":[{"type":"text","text":"limit reached"}]}})",
         false},
        {R"({"type":"user","message":{"content":"limit reached"}})", false},
        {R"({"type":"assistant","message":{"model":"<synthetic>","content":[{"type":"text","text":"5-hour Limit reached"}]}})",
         true},
        // Only the first text of a synthetic line is read, and only a limit makes an event.
        {R"({"type":"assistant","message":{"model":"<synthetic>","content":[{"type":"text","text":"API Error: 500"},{"type":"text","text":"limit"}]}})",
         false},
        {R"({"type":"user","message":{"model":"<synthetic>","content":[{"type":"text","text":"limit reached"}]}})",
         false},
        {R"({"type":"assistant","isApiErrorMessage":true,"message":{"model":"claude"}})", false},
        {R"({"type":"assistant","apiErrorParams":{"rate_limit_info":{"resetsAt":1750000000}}})",
         false},
        {R"({"type":"assistant","message":{"model":"claude-sonnet-4-5","content":[{"type":"text","text":"limit reached"}]}})",
         false},
        {R"({"type":"summary","summary":"Rate limits"})", false},
    };
    const TempDir dir;
    std::string text;
    std::size_t expected = 0;
    for (const Case& c : cases) {
        // Each line is checked directly, then all are written as one file. Without raw_scope set,
        // the loaded raw lines must be exactly the candidates.
        EXPECT_EQ(is_limit_candidate(Json::parse(c.line)), c.candidate) << c.line;
        text += std::string(c.line) + "\n";
        expected += c.candidate ? 1 : 0;
    }
    dir.write("p/s.jsonl", text);
    ReadOptions options = options_for(dir.path());
    options.include_raw = true;
    const LoadResult read = load_usage_entries(options);
    ASSERT_EQ(read.raw_lines->size(), expected);
    for (const Json& raw : *read.raw_lines) {
        EXPECT_TRUE(is_limit_candidate(raw)) << raw.dump();
    }
}

// Limit detection finds the same events in the candidate lines as in every line.
TEST(LogReader, CandidateLinesGiveTheSameLimitEvents) {
    // Eleven lines mixing limit messages, look-alikes and plain lines. The analyzer must find the
    // same six events whether it gets every line or only the candidate lines.
    const std::string lines_text = lines({
        R"({"type":"system","content":"Opus rate limit reached, please wait 30 minutes","timestamp":"2025-06-20T10:00:00Z"})",
        R"({"type":"system","content":"Summary generated","timestamp":"2025-06-20T10:01:00Z"})",
        R"({"type":"system","content":"API rate exceeded, retrying","timestamp":"2025-06-20T10:01:30Z"})",
        R"({"type":"user","timestamp":"2025-06-20T10:02:00Z","message":{"role":"user","content":[{"type":"tool_result","content":[{"type":"text","text":"Claude usage limit reached|1750000000"}]}]}})",
        R"({"type":"user","timestamp":"2025-06-20T10:03:00Z","message":{"role":"user","content":[{"type":"tool_result","content":"limit reached"}]}})",
        R"({"type":"assistant","timestamp":"2025-06-20T10:04:00Z","isApiErrorMessage":true,"message":{"id":"u1","model":"<synthetic>","content":[{"type":"text","text":"Claude AI usage limit reached|1750000000"}],"usage":{"input_tokens":0,"output_tokens":0}}})",
        R"({"type":"assistant","timestamp":"2025-06-20T10:05:00Z","message":{"id":"u2","model":"<synthetic>","content":[{"type":"text","text":"5-hour limit reached ∙ resets 3pm"}]}})",
        R"x({"type":"assistant","timestamp":"2025-06-20T10:06:00Z","message":{"id":"u3","model":"<synthetic>","content":[{"type":"text","text":"You've hit your session limit · resets 3:40pm (Europe/Berlin)"}]},"apiErrorParams":{"rate_limit_info":{"resetsAt":1750430000}}})x",
        R"({"type":"assistant","timestamp":"2025-06-20T10:07:00Z","message":{"id":"u4","model":"<synthetic>","content":[{"type":"text","text":"API Error: 500 Internal server error"}]}})",
        R"({"type":"assistant","timestamp":"2025-06-20T10:08:00Z","requestId":"r5","message":{"id":"m5","model":"claude-sonnet-4-20250514","content":[{"type":"text","text":"the usage limit reached its peak"}],"usage":{"input_tokens":1,"output_tokens":2}}})",
        R"({"type":"user","timestamp":"2025-06-20T10:09:00Z","message":{"role":"user","content":"You've hit your limit"}})",
    });
    const TempDir dir;
    dir.write("p/s.jsonl", lines_text);
    ReadOptions options = options_for(dir.path());
    options.include_raw = true;
    options.raw_scope = RawLineScope::all;
    const LoadResult every = load_usage_entries(options);
    options.raw_scope = RawLineScope::limit_candidates;
    const LoadResult candidates = load_usage_entries(options);
    ASSERT_EQ(every.raw_lines->size(), 11u);
    EXPECT_EQ(candidates.raw_lines->size(), 6u);
    const SessionAnalyzer analyzer(5, "UTC");
    const auto all_events = analyzer.detect_limits(*every.raw_lines);
    EXPECT_EQ(all_events.size(), 6u);
    // Equality of the two event lists shows that filtering lines before detection loses no event.
    EXPECT_EQ(all_events, analyzer.detect_limits(*candidates.raw_lines));
}

// ---- Bad input -------------------------------------------------------------------------

TEST(LogReader, BadLinesAreSkippedAndBadFilesContributeNothing) {
    Line good;
    Line other;
    other.message_id = "msg_other";
    // A NUL byte inside a JSON string, and later a line made only of NUL bytes.
    const std::string nul_line = std::string("{\"a\":\"x") + '\0' + "y\"}";
    struct Case {
        const char* name;
        std::string text;
        std::size_t entries;
        bool fails;
    };
    // Lines that fail to parse are skipped, and the file keeps its other entries; a truncated last
    // line is one of these. A line that parses but is not an object, or that holds invalid UTF-8,
    // fails the whole file: it adds no entries and a "Failed to read file" warning is logged.
    const Case cases[] = {
        {"truncated last line", good.text() + "\n" + other.text().substr(0, 60), 1, false},
        {"NUL bytes", good.text() + "\n" + nul_line + "\n" + std::string(40, '\0') + "\n", 1,
         false},
        {"not JSON", "garbage\n{\"a\":1} tail\n" + good.text() + "\n", 1, false},
        {"blank lines and CRLF", "\n  \t\n" + good.text() + "\r\n\r\n" + other.text(), 2, false},
        {"lone surrogate escape",
         R"({"timestamp":"2025-06-20T10:00:00Z","usage":{"input_tokens":1},"note":"\ud83d cut"})"
         "\n",
         1, false},
        {"integer beyond 64 bits elsewhere",
         R"({"timestamp":"2025-06-20T10:00:00Z","usage":{"input_tokens":1},"n":123456789012345678901234567890})"
         "\n",
         1, false},
        {"number beyond double range",
         R"({"n":1e400})"
         "\n" +
             good.text() + "\n",
         1, false},
        {"JSON value that is not an object", good.text() + "\n5\n", 0, true},
        {"array line", "[1,2]\n" + good.text() + "\n", 0, true},
        {"null line", good.text() + "\nnull\n", 0, true},
        {"invalid UTF-8", good.text() + "\n{\"a\":\"\xff\xfe\"}\n", 0, true},
        {"invalid UTF-8 in a broken line", good.text() + "\n\xc3(garbage\n", 0, true},
        {"empty file", "", 0, false},
    };
    for (const Case& c : cases) {
        const TempDir dir;
        dir.write("p/bad.jsonl", c.text);
        // A fresh capture per case checks each case's warnings on their own.
        const CapturedLog captured;
        const LoadResult read = load_usage_entries(options_for(dir.path()));
        EXPECT_EQ(read.entries.size(), c.entries) << c.name;
        const std::string warning = "Failed to read file " + (dir.path() / "p/bad.jsonl").string();
        EXPECT_EQ(captured.text().find(warning) != std::string::npos, c.fails)
            << c.name << ": " << captured.text();
    }
}

TEST(LogReader, FailedFileKeepsItsKeysButTakesBackEverythingElse) {
    Line response;  // output 20
    Line other;
    other.message_id = "msg_2";
    Line copy = response;
    copy.output = 500;
    Line third;
    third.message_id = "msg_3";
    const TempDir dir;
    // a: a failing file that holds the first copy of msg_3.
    dir.write("a/p/s.jsonl", lines({third.text(), "7"}));
    // b: the first copy of msg_1 and msg_2.
    dir.write("b/p/s.jsonl", lines({response.text(), other.text()}));
    // c: a longer copy of msg_1, a copy of msg_3, then a line that fails the file.
    dir.write("c/p/s.jsonl", lines({copy.text(), third.text(), std::string(300, ' ') + "[]"}));
    ReadOptions options = options_for(dir.path());
    options.data_path = std::vector<std::string>{
        (dir.path() / "a").string(), (dir.path() / "b").string(), (dir.path() / "c").string()};
    // Ranges of 100 bytes split each file into several ranges, so c's failure in its last range
    // must also take back what c's earlier ranges added.
    for (const std::uint64_t range : {std::uint64_t{1} << 30, std::uint64_t{100}}) {
        options.range_bytes = range;
        const CapturedLog captured;
        const LoadResult read = load_usage_entries(options);
        // msg_3 stays blocked by the failed file a; msg_1 keeps its own counts, as c failed.
        ASSERT_EQ(read.entries.size(), 2u) << range;
        EXPECT_EQ(read.entries[0].message_id, "msg_1");
        EXPECT_EQ(read.entries[0].output_tokens, 20);
        EXPECT_EQ(read.entries[1].message_id, "msg_2");
        // Line numbers count within each file: "7" is a's second line and the array is c's third.
        EXPECT_NE(captured.text().find("line 2 is not a JSON object"), std::string::npos);
        EXPECT_NE(captured.text().find("line 3 is not a JSON object"), std::string::npos);
        EXPECT_NE(captured.text().find("Error in file_handler"), std::string::npos);
    }
}

TEST(LogReader, FilesThatCannotBeReadAreReportedAndSkipped) {
    const TempDir dir;
    Line good;
    dir.write("p/good.jsonl", good.text() + "\n");
    fs::create_directories(dir.path() / "p" / "folder.jsonl");  // a directory, not a log
    fs::create_symlink(dir.path() / "p" / "gone", dir.path() / "p" / "dangling.jsonl");
    const CapturedLog captured;
    const LoadResult read = load_usage_entries(options_for(dir.path()));
    EXPECT_EQ(read.entries.size(), 1u);
    EXPECT_NE(captured.text().find("Failed to read file " +
                                   (dir.path() / "p" / "dangling.jsonl").string()),
              std::string::npos);
    // The directory named like a log is passed over without a warning, unlike the dangling link.
    EXPECT_EQ(captured.text().find("folder.jsonl"), std::string::npos);

#if !defined(_WIN32)
    if (::geteuid() != 0) {  // permissions do not stop root
        // A file with no permissions must be reported and skipped, while good.jsonl still gives
        // its one entry.
        const fs::path locked = dir.write("p/locked.jsonl", good.text() + "\n");
        fs::permissions(locked, fs::perms::none);
        const CapturedLog second;
        EXPECT_EQ(load_usage_entries(options_for(dir.path())).entries.size(), 1u);
        EXPECT_NE(second.text().find("Failed to read file " + locked.string()), std::string::npos);
        fs::permissions(locked, fs::perms::owner_all);
    }
#endif
}

// Three lines of 5e18 tokens once overflowed every sum and a count of -1 lowered them: such
// lines are skipped as malformed, with the reader's debug message, and the file's other lines
// still count.
TEST(LogReader, CountsOutOfRangeSkipTheirLineOnly) {
    const TempDir dir;
    Line good;
    std::string text = good.text() + "\n";
    for (int i = 0; i < 3; ++i) {
        Line huge;
        huge.message_id = "msg_huge_" + std::to_string(i);
        // 5e18 fits in a 64-bit integer but lies far above the 2^40 bound on counts.
        huge.input = 5'000'000'000'000'000'000;
        text += huge.text() + "\n";
    }
    Line negative;
    negative.message_id = "msg_negative";
    negative.output = -1;
    text += negative.text() + "\n";
    dir.write("p/s.jsonl", text);
    const fs::path log_file = dir.path() / "debug.log";
    // Resetting before and after sends only this read's debug messages to the file and leaves
    // logging unconfigured for later tests.
    utils::reset_logging_for_tests();
    utils::configure_logging(utils::LoggingConfig{utils::LogLevel::debug, log_file, false});
    const LoadResult read = load_usage_entries(options_for(dir.path()));
    utils::reset_logging_for_tests();
    ASSERT_EQ(read.entries.size(), 1u);
    EXPECT_EQ(read.entries[0].input_tokens, 10);
    const std::string log = testing::read_text(log_file);
    EXPECT_NE(
        log.find("Failed to map entry: bad value: token count 'input_tokens' is out of range"),
        std::string::npos)
        << log;
    EXPECT_NE(
        log.find("Failed to map entry: bad value: token count 'output_tokens' is out of range"),
        std::string::npos)
        << log;
    // Five lines are read: the good one, three huge ones and the negative one. Only the good one
    // maps.
    EXPECT_NE(log.find("File s.jsonl: 5 read, 0 filtered out, 1 successfully mapped"),
              std::string::npos)
        << log;
}

#if !defined(_WIN32)
// A FIFO named like a log blocked every run for ever, and a log linked to /dev/zero grew
// memory without limit: both are reported and skipped, and the other logs are read.
TEST(LogReader, LogsThatAreNoRegularFilesAreSkippedWithoutBlocking) {
    const TempDir dir;
    Line good;
    dir.write("p/good.jsonl", good.text() + "\n");
    const fs::path fifo = dir.path() / "p" / "x.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path zero = dir.path() / "p" / "zero.jsonl";
    fs::create_symlink("/dev/zero", zero);
    const CapturedLog captured;
    // The read must return at all, despite the FIFO without a writer and the endless device; the
    // one good log still yields its entry.
    const LoadResult read = load_usage_entries(options_for(dir.path()));
    EXPECT_EQ(read.entries.size(), 1u);
    for (const fs::path& path : {fifo, zero}) {
        EXPECT_NE(captured.text().find("Failed to read file " + path.string() + ": "),
                  std::string::npos)
            << captured.text();
    }
}
#endif

TEST(LogReader, DebugMessagesCountEachFile) {
    const TempDir dir;
    Line first;
    Line copy = first;
    Line old_line = first;
    old_line.message_id = "msg_old";
    old_line.time = "2025-06-01T00:00:00.000Z";
    // The lines are: a response, its exact copy, one outside the 24-hour window, a line that is
    // not JSON, and one with a string count. Only the first yields an entry.
    dir.write("p/s.jsonl",
              lines({first.text(), copy.text(), old_line.text(), "not json",
                     R"({"timestamp":"2025-06-20T10:00:00Z","usage":{"input_tokens":"many"}})"}));
    const fs::path log_file = dir.path() / "debug.log";
    utils::reset_logging_for_tests();
    utils::configure_logging(utils::LoggingConfig{utils::LogLevel::debug, log_file, false});
    ReadOptions options = options_for(dir.path());
    options.hours_back = 24;
    const LoadResult read = load_usage_entries(options);
    utils::reset_logging_for_tests();
    EXPECT_EQ(read.entries.size(), 1u);
    const std::string log = testing::read_text(log_file);
    for (const std::string& expected : {
             "Failed to parse JSON line in " + (dir.path() / "p/s.jsonl").string() + ": ",
             std::string("Failed to map entry: wrong type: token count 'input_tokens' is not a "
                         "number"),
             std::string("File s.jsonl: 4 read, 2 filtered out, 1 successfully mapped"),
             std::string("Processed 1 entries from 1 files"),
         }) {
        EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
    }
}

// ---- Directories and files -------------------------------------------------------------

TEST(LogReader, WalksTheTreeWithoutFollowingDirectoryLinks) {
    const TempDir dir;
    // One line per file, each with its own message, so every file read adds one entry.
    const auto line_named = [](const std::string& id) {
        Line line;
        line.message_id = id;
        return line.text() + "\n";
    };
    dir.write("root/a/deep/er/one.jsonl", line_named("one"));
    dir.write("root/.hidden.jsonl", line_named("hidden"));
    dir.write("root/notes.txt", line_named("notes"));
    dir.write("root/UPPER.JSONL", line_named("upper"));
    dir.write("outside/two.jsonl", line_named("two"));
    dir.write("outside/three.jsonl", line_named("three"));
    // outside is reachable only through a directory link, and loop leads back to root; neither
    // link is followed, so two never appears and nothing is read twice.
    fs::create_directory_symlink(dir.path() / "outside", dir.path() / "root" / "link");
    fs::create_directory_symlink(dir.path() / "root", dir.path() / "root" / "a" / "loop");
    // A link to a single file is followed, so three is read through it.
    fs::create_symlink(dir.path() / "outside" / "three.jsonl", dir.path() / "root" / "file.jsonl");
    std::vector<std::string> ids;
    for (const core::UsageEntry& entry :
         load_usage_entries(options_for(dir.path() / "root")).entries) {
        ids.push_back(entry.message_id);
    }
    std::sort(ids.begin(), ids.end());
    // notes.txt and UPPER.JSONL are left out, so only the exact lower-case .jsonl ending is read,
    // and hidden files count.
    EXPECT_EQ(ids, (std::vector<std::string>{"hidden", "one", "three"}));
}

TEST(LogReader, DataDirectoriesAreExpandedAndReadOnce) {
    const TempDir home;
    fs::create_directories(home.path() / ".claude" / "projects");
    fs::create_directory_symlink(home.path() / ".claude" / "projects", home.path() / "alias");
    // A trailing slash, a "." step and a link to the same directory all resolve to one entry. A
    // relative path stays relative and loses its trailing slash, so its two spellings merge too.
    const auto resolved = resolve_data_directories(
        std::vector<std::string>{"~/.claude/projects/", "~/alias", "~/.claude/./projects",
                                 "relative/dir", "relative/dir/"},
        home.path());
    EXPECT_EQ(resolved, (std::vector<fs::path>{home.path() / ".claude" / "projects",
                                               fs::path("relative/dir")}));
    // No list gives the default projects directory under the given home.
    EXPECT_EQ(resolve_data_directories(std::nullopt, home.path()),
              std::vector<fs::path>{home.path() / ".claude" / "projects"});

    Line line;
    std::ofstream(home.path() / ".claude" / "projects" / "s.jsonl") << line.text() << "\n";
    ReadOptions options;
    options.home = home.path();
    options.now = NOW;
    // The alias comes first, so its text becomes the account, and the same directory listed second
    // is not read again.
    options.data_path = std::vector<std::string>{"~/alias", "~/.claude/projects"};
    const LoadResult read = load_usage_entries(options);
    ASSERT_EQ(read.entries.size(), 1u);
    // The account is the text the directory was given as, not its resolved path.
    EXPECT_EQ(read.entries[0].source.account, (home.path() / "alias").string());
}

TEST(LogReader, MissingDirectoriesAndNoFilesAreWarnings) {
    const TempDir dir;
    const CapturedLog captured;
    ReadOptions options = options_for(dir.path() / "missing");
    options.include_raw = true;
    const LoadResult read = load_usage_entries(options);
    EXPECT_TRUE(read.entries.empty());
    EXPECT_FALSE(read.raw_lines);
    // Two warnings in order: the missing path, then no files found, naming the searched directory.
    // raw_lines stays unset, not empty, when nothing is read.
    EXPECT_EQ(captured.text(), "Data path does not exist: " + (dir.path() / "missing").string() +
                                   "\nNo JSONL files found in [" +
                                   (dir.path() / "missing").string() + "]\n");
}

TEST(LogReader, OldFilesAreLeftUnread) {
    const TempDir dir;
    Line in_window;
    in_window.time = "2025-06-20T11:00:00.000Z";
    const fs::path stale = dir.write("p/stale.jsonl", in_window.text() + "\n");
    Line second = in_window;
    second.message_id = "msg_2";
    const fs::path fresh = dir.write("p/fresh.jsonl", second.text() + "\n");
    // Modified a day and a minute before the one-hour cut-off: beyond the margin.
    const auto at = [](std::int64_t utc_us) {
        return fs::file_time_type::clock::from_sys(
            std::chrono::sys_time<std::chrono::microseconds>{std::chrono::microseconds{utc_us}});
    };
    // The cut-off is one hour before NOW. stale was modified a day and a minute before it and
    // fresh a day less a minute before it, so a file up to a day older than the cut-off is still
    // read.
    const std::int64_t cutoff = NOW.utc_us - 3600LL * 1'000'000;
    fs::last_write_time(stale, at(cutoff - (24 * 60 + 1) * 60LL * 1'000'000));
    fs::last_write_time(fresh, at(cutoff - (24 * 60 - 1) * 60LL * 1'000'000));
    ReadOptions options = options_for(dir.path());
    options.hours_back = 1;
    const LoadResult read = load_usage_entries(options);
    ASSERT_EQ(read.entries.size(), 1u);
    EXPECT_EQ(read.entries[0].message_id, "msg_2");
    // Without a window both files are read, whatever their modification times.
    options.hours_back = std::nullopt;
    EXPECT_EQ(load_usage_entries(options).entries.size(), 2u);
}

// ---- Threads and ranges ----------------------------------------------------------------

// Many files and duplicated responses, read with small ranges: every thread count gives the
// same entries and raw lines as one thread.
TEST(LogReader, ParallelReadEqualsOneThread) {
    const TempDir dir;
    for (int file = 0; file < 12; ++file) {
        std::string text;
        for (int i = 0; i < 60; ++i) {
            Line line;
            // Message ids repeat within and across files with different outputs, so every merge
            // must pick the same winning copy whichever thread reads it.
            line.message_id = "msg_" + std::to_string((file * 7 + i) % 50);
            line.request_id = "req_" + std::to_string(i % 5);
            line.output = (file * 31 + i * 17) % 400;
            line.time = "2025-06-20T" + std::to_string(10 + i % 2) + ":" +
                        std::to_string(10 + (file + i) % 50) + ":00.000Z";
            text += line.text() + "\n";
            if (i % 9 == 0) {
                text += R"({"type":"system","content":"limit","timestamp":"2025-06-20T10:00:00Z"})"
                        "\n";
            }
        }
        if (file == 5) {
            text += "[]\n";  // this file fails in its last range
        }
        dir.write("p" + std::to_string(file % 3) + "/f" + std::to_string(file) + ".jsonl", text);
    }
    ReadOptions options = options_for(dir.path());
    options.include_raw = true;
    options.threads = 1;
    const CapturedLog captured;
    // The single-threaded read is the reference for every other combination.
    const LoadResult expected = load_usage_entries(options);
    ASSERT_FALSE(expected.entries.empty());
    for (const unsigned threads : {1u, 2u, 3u, 8u}) {
        // Ranges of 700 bytes split each file into many ranges handled by different threads.
        for (const std::uint64_t range : {std::uint64_t{1} << 30, std::uint64_t{700}}) {
            options.threads = threads;
            options.range_bytes = range;
            const LoadResult read = load_usage_entries(options);
            EXPECT_TRUE(same_lists(describe_all(read.entries), describe_all(expected.entries)))
                << threads << " threads, ranges of " << range << " bytes";
            EXPECT_TRUE(same_lists(*read.raw_lines, *expected.raw_lines))
                << threads << " threads, ranges of " << range << " bytes";
        }
    }
}

// The read reports files and bytes as it goes, in steps of a range, and ends complete; the
// file left unread for its age and the file that fails count as the read expects them.
TEST(LogReader, ReportsFilesAndBytesReadOfTheTotal) {
    const TempDir dir;
    Line line;
    line.time = "2025-06-20T11:00:00.000Z";
    const std::string good = line.text() + "\n" + line.text() + "\n";
    dir.write("p/a.jsonl", good);
    dir.write("p/b.jsonl", good + "[]\n");  // fails in its last range
    const fs::path old = dir.write("p/old.jsonl", good);
    fs::last_write_time(
        old, fs::file_time_type::clock::from_sys(std::chrono::sys_time<std::chrono::microseconds>{
                                                     std::chrono::microseconds{NOW.utc_us}} -
                                                 std::chrono::hours(24 * 400)));
    // The total covers a.jsonl and b.jsonl: two good lines each, plus the 3 bytes of "[]\n" in b.
    // old.jsonl is 400 days old, beyond the 365-day window, so it is in neither count.
    const std::uint64_t total = 2 * good.size() + 3;
    const CapturedLog captured;

    for (const unsigned threads : {1u, 2u}) {
        ReadOptions options = options_for(dir.path());
        options.hours_back = 24.0 * 365;
        options.threads = threads;
        // A range of half a good file gives each file at least two ranges, so progress comes in
        // several steps.
        options.range_bytes = good.size() / 2;
        std::vector<utils::Progress> reports;
        options.progress = [&](const utils::Progress& p) { reports.push_back(p); };
        load_usage_entries(options);

        ASSERT_GE(reports.size(), 4u) << threads;
        // The first report shows 0 of 2 files and 0 bytes; the last shows both files and all
        // bytes, the failing file included.
        EXPECT_EQ(reports.front(), (utils::Progress{0, 2, 0, total})) << threads;
        EXPECT_EQ(reports.back(), (utils::Progress{2, 2, total, total})) << threads;
        for (std::size_t i = 1; i < reports.size(); ++i) {
            // Files and bytes done never go down between reports, even with two threads reporting.
            EXPECT_GE(reports[i].bytes_done, reports[i - 1].bytes_done);
            EXPECT_GE(reports[i].files_done, reports[i - 1].files_done);
            EXPECT_LE(reports[i].bytes_done, total);
        }
        // One report per range at most, never one per line.
        EXPECT_LE(reports.size(), 2u + 8u + 2u) << threads;
    }
}

}  // namespace
}  // namespace tallyhawk::data
