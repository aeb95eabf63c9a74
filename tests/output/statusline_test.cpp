/*
 * Tests for the statusline hook and the capture it keeps. run_statusline reads a session record
 * from a stream and prints one line: the model's display name and the 5h and 7d percentages,
 * joined by " · ", or "tallyhawk" when none is usable. It also writes the record's rate_limits,
 * stamped with the current epoch, to .tallyhawk/statusline/latest.json under the home. Parsed JSON
 * without a usable rate_limits object writes a tombstone. Input that cannot be parsed, is too
 * large or too deep, or fails to read leaves the earlier capture alone. read_official_limits reads
 * the capture back into OfficialLimits, applying freshness, reset times and value cleaning.
 */
#include "tallyhawk/output/statusline.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_home.h"

namespace tallyhawk::output {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using utils::Json;

// A fixed clock passed to the hook, so every expected capture carries captured_at_epoch
// 1736950000.
constexpr std::int64_t NOW = 1736950000;

struct HookRun {
    std::string line;
    int status = -1;
};

// Feeds the text as the session stream and returns what was printed together with the exit status.
HookRun run_hook(const std::string& input, const fs::path& home, std::int64_t now = NOW) {
    std::istringstream in(input);
    std::ostringstream out;
    HookRun run;
    run.status = run_statusline(in, out, home, now);
    run.line = out.str();
    return run;
}

// Returns an empty list when the directory is missing, where directory_iterator would throw.
std::vector<std::string> files_in(const fs::path& directory) {
    std::vector<std::string> names;
    if (fs::is_directory(directory)) {
        for (const auto& entry : fs::directory_iterator(directory)) {
            names.push_back(entry.path().filename().string());
        }
    }
    return names;
}

// The files beside the capture, but for the history the hook appends to.
std::vector<std::string> files_but_history(const fs::path& directory) {
    std::vector<std::string> names = files_in(directory);
    // std::erase removes every matching name, so the history file is left out however it is
    // listed.
    std::erase(names, "history.jsonl");
    return names;
}

// Written when the input parses but has no rate limits worth keeping. Its null rate_limits makes
// read_official_limits report nothing, so older figures are hidden.
const std::string TOMBSTONE = R"({"captured_at_epoch": 1736950000, "rate_limits": null})";
// What an earlier call captured; input that is no record must leave it alone.
const std::string PREVIOUS =
    R"({"captured_at_epoch": 1736940000, "rate_limits": {"five_hour": {"used_percentage": 50}}})";

// The same path that default_statusline_path gives for this home.
fs::path capture_file(const fs::path& home) {
    return home / ".tallyhawk" / "statusline" / "latest.json";
}

TEST(StatuslineHook, PrintsOneLineAndCapturesWhatever) {
    struct Case {
        std::string name;
        std::string input;
        std::string line;
        std::string capture;
    };
    // Percentages are rounded half to even: 12.5 gives 12, 13.5 gives 14, 0.5 gives 0. Values up
    // to 101 are capped at 100 on the line, so 100.6 shows as 100. Values above 101, such as a
    // leaked epoch, are left off the line. The capture still copies rate_limits unchanged, except
    // that non-ASCII text is escaped there.
    const std::vector<Case> cases = {
        {"model and both windows",
         R"({"model": {"display_name": "Claude Sonnet 4"}, "rate_limits": {"five_hour": {"used_percentage": 42, "resets_at": 1736953200}, "seven_day": {"used_percentage": 12.5, "resets_at": 1737500000}}})",
         "Claude Sonnet 4 \u00b7 5h 42% \u00b7 7d 12%\n",
         R"({"captured_at_epoch": 1736950000, "rate_limits": {"five_hour": {"used_percentage": 42, "resets_at": 1736953200}, "seven_day": {"used_percentage": 12.5, "resets_at": 1737500000}}})"},
        {"halves round to even",
         R"({"rate_limits": {"five_hour": {"used_percentage": 13.5}, "seven_day": {"used_percentage": 0.5}}})",
         "5h 14% \u00b7 7d 0%\n",
         R"({"captured_at_epoch": 1736950000, "rate_limits": {"five_hour": {"used_percentage": 13.5}, "seven_day": {"used_percentage": 0.5}}})"},
        {"leaked epoch is never shown",
         R"({"model": {"display_name": "Opus"}, "rate_limits": {"five_hour": {"used_percentage": 1736950000}}})",
         "Opus\n",
         R"({"captured_at_epoch": 1736950000, "rate_limits": {"five_hour": {"used_percentage": 1736950000}}})"},
        {"overshoot reads as 100, beyond 101 dropped",
         R"({"rate_limits": {"five_hour": {"used_percentage": 100.6}, "seven_day": {"used_percentage": 101.5}}})",
         "5h 100%\n",
         R"({"captured_at_epoch": 1736950000, "rate_limits": {"five_hour": {"used_percentage": 100.6}, "seven_day": {"used_percentage": 101.5}}})"},
        {"strings, booleans and negatives are not percentages",
         R"({"rate_limits": {"five_hour": {"used_percentage": "42"}, "seven_day": {"used_percentage": true}, "other": {"used_percentage": -3}}})",
         "tallyhawk\n",
         R"({"captured_at_epoch": 1736950000, "rate_limits": {"five_hour": {"used_percentage": "42"}, "seven_day": {"used_percentage": true}, "other": {"used_percentage": -3}}})"},
        {"the line ignores reset times",
         R"({"rate_limits": {"five_hour": {"used_percentage": 80, "resets_at": 1000}}})",
         "5h 80%\n",
         R"({"captured_at_epoch": 1736950000, "rate_limits": {"five_hour": {"used_percentage": 80, "resets_at": 1000}}})"},
        {"non-ASCII is escaped in the capture, kept on the line",
         "{\"model\": {\"display_name\": \"Claude \xc3\xa9t\xc3\xa9\"}, \"rate_limits\": "
         "{\"note\": \"\xc3\xa9\xe2\x82\xac\"}}",
         "Claude \xc3\xa9t\xc3\xa9\n",
         R"({"captured_at_epoch": 1736950000, "rate_limits": {"note": "\u00e9\u20ac"}})"},
        {"a line break in the name stays on one line",
         R"({"model": {"display_name": "Claude\nOpus\t4"}})", "Claude Opus 4\n", TOMBSTONE},
        {"no rate limits", R"({"model": {"display_name": "Claude Sonnet 4"}})", "Claude Sonnet 4\n",
         TOMBSTONE},
        {"empty rate limits", R"({"rate_limits": {}})", "tallyhawk\n", TOMBSTONE},
        {"rate limits not an object", R"({"rate_limits": [1, 2]})", "tallyhawk\n", TOMBSTONE},
        {"empty or non-text model name", R"({"model": {"display_name": ""}, "x": {"model": 1}})",
         "tallyhawk\n", TOMBSTONE},
        {"model name not text", R"({"model": {"display_name": 4}})", "tallyhawk\n", TOMBSTONE},
        {"empty input", "", "tallyhawk\n", PREVIOUS},
        {"blank input", " \n\t\r\n", "tallyhawk\n", PREVIOUS},
        {"not JSON", "{\"model\": ", "tallyhawk\n", PREVIOUS},
        {"not an object", R"([{"model": {"display_name": "Opus"}}])", "tallyhawk\n", TOMBSTONE},
        {"a bare string", R"("Opus")", "tallyhawk\n", TOMBSTONE},
        {"binary bytes", std::string("\x00\xff\xfe{\x01", 5), "tallyhawk\n", PREVIOUS},
        {"nesting too deep to copy safely",
         R"({"model": {"display_name": "Opus"}, "rate_limits": {"x": )" + std::string(100000, '[') +
             std::string(100000, ']') + "}}",
         "tallyhawk\n", PREVIOUS},
        {"invalid UTF-8 inside a string", "{\"model\": {\"display_name\": \"\xff\xfe\"}}",
         "tallyhawk\n", PREVIOUS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        const fs::path capture = capture_file(home.path());
        // Seeding the capture with PREVIOUS makes each case show whether the hook replaced it,
        // wrote a tombstone or left it alone.
        home.write(".tallyhawk/statusline/latest.json", PREVIOUS);
        const HookRun run = run_hook(c.input, home.path());
        // The hook exits with 0 for every input, including ones it rejects.
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.line, c.line);
        EXPECT_EQ(read_text(capture), c.capture);
        // Exactly one capture file remains, so no temporary file is left behind. The history file
        // is ignored because the hook may append to it.
        EXPECT_EQ(files_but_history(capture.parent_path()),
                  std::vector<std::string>{"latest.json"});
    }
}

// A record padded to exactly `size` bytes.
std::string padded_record(std::size_t size) {
    const std::string head =
        R"({"model": {"display_name": "Opus"}, "rate_limits": {"five_hour": {"used_percentage": 7}}, "padding": ")";
    const std::string tail = "\"}";
    // The padding is sized so that head, padding and tail add up to exactly size bytes.
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(StatuslineHook, InputIsBoundedToOneMebibyte) {
    // Ten mebibytes, far past the bound, so the rejection cannot depend on where the limits sit in
    // the text.
    const std::string padding(10 * 1024 * 1024, 'x');
    const std::string fresh =
        R"({"captured_at_epoch": 1736950000, "rate_limits": {"five_hour": {"used_percentage": 7}}})";
    struct Case {
        std::string name;
        std::string input;
        std::string line;
        std::string capture;
    };
    // A record of exactly MAX_SESSION_RECORD_BYTES is accepted; one byte more is rejected whole.
    // An oversized record is refused even when its fields are valid, so the earlier capture
    // survives.
    const std::vector<Case> cases = {
        {"exactly the limit", padded_record(MAX_SESSION_RECORD_BYTES), "Opus \u00b7 5h 7%\n",
         fresh},
        {"one byte more", padded_record(MAX_SESSION_RECORD_BYTES + 1), "tallyhawk\n", PREVIOUS},
        {"large valid record",
         R"({"padding": ")" + padding +
             R"(", "model": {"display_name": "Opus"}, "rate_limits": {"five_hour": {"used_percentage": 7}}})",
         "tallyhawk\n", PREVIOUS},
        {"large garbage", padding, "tallyhawk\n", PREVIOUS},
        {"large record without limits",
         R"({"model": {"display_name": "Opus"}, "padding": ")" + padding + R"("})", "tallyhawk\n",
         PREVIOUS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        home.write(".tallyhawk/statusline/latest.json", PREVIOUS);
        const HookRun run = run_hook(c.input, home.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.line, c.line);
        EXPECT_EQ(read_text(capture_file(home.path())), c.capture);
    }
}

// A standard input that fails part-way (a closed pipe reads as an error, not as an end).
TEST(StatuslineHook, AFailingReadLeavesTheCapture) {
    TempDir home;
    home.write(".tallyhawk/statusline/latest.json", PREVIOUS);
    std::istringstream in(R"({"model": {"display_name": "Opus"}})");
    // The stream already holds a valid record, so the fallback line shows the failure is judged
    // from the stream state, not from the text.
    in.setstate(std::ios::badbit);
    std::ostringstream out;
    EXPECT_EQ(run_statusline(in, out, home.path(), NOW), 0);
    EXPECT_EQ(out.str(), "tallyhawk\n");
    EXPECT_EQ(read_text(capture_file(home.path())), PREVIOUS);
}

// When the capture cannot be written, the line keeps the model name but drops the percentages, and
// the hook still exits with 0.
TEST(StatuslineHook, UnwritableCaptureDropsPercentagesAndLeavesNoPartialFile) {
    const std::string input =
        R"({"model": {"display_name": "Opus"}, "rate_limits": {"five_hour": {"used_percentage": 42}}})";
    struct Case {
        std::string name;
        std::string blocker;  // a plain file where a directory is needed
    };
    const std::vector<Case> cases = {
        {"home is a file", ""},
        {"configuration directory is a file", ".tallyhawk"},
        {"capture directory is a file", ".tallyhawk/statusline"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const fs::path home = root.path() / "home";
        // An empty blocker turns home itself into a regular file; otherwise the named path inside
        // home becomes a file.
        root.write(c.blocker.empty() ? "home" : "home/" + c.blocker, "not a directory");
        const HookRun run = run_hook(input, home);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.line, "Opus\n");
    }
    {
        SCOPED_TRACE("capture file is a directory");
        TempDir home;
        const fs::path capture = home.path() / ".tallyhawk" / "statusline" / "latest.json";
        // The capture path is a non-empty directory, so the hook cannot replace it.
        fs::create_directories(capture / "inside");
        const HookRun run = run_hook(input, home.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.line, "Opus\n");
        // The directory is still the only entry, so no temporary file was left beside it.
        EXPECT_EQ(files_in(capture.parent_path()), std::vector<std::string>{"latest.json"});
    }
    {
        SCOPED_TRACE("no home directory at all");
        // An empty home path has nowhere to capture, yet the line is still printed.
        const HookRun run = run_hook(input, fs::path());
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.line, "Opus\n");
    }
}

// The two-argument overload takes the home from TempHome and the time from the system clock. The
// capture time is checked against a 60-second window starting at the moment read before the call.
TEST(StatuslineHook, DefaultsToHomeAndCurrentTime) {
    testing::TempHome home;
    std::istringstream in(R"({"rate_limits": {"five_hour": {"used_percentage": 5}}})");
    std::ostringstream out;
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    EXPECT_EQ(run_statusline(in, out), 0);
    EXPECT_EQ(out.str(), "5h 5%\n");
    const Json capture = utils::parse_json(read_text(default_statusline_path()));
    EXPECT_EQ(default_statusline_path(), home.path() / ".tallyhawk" / "statusline" / "latest.json");
    EXPECT_GE(capture["captured_at_epoch"].get<std::int64_t>(), before);
    EXPECT_LE(capture["captured_at_epoch"].get<std::int64_t>(), before + 60);
}

// The second record has no rate limits, so its tombstone replaces the 42% capture and the reader
// returns nothing rather than the older figure.
TEST(StatuslineCapture, TombstoneHidesEarlierFigures) {
    TempDir home;
    run_hook(R"({"rate_limits": {"five_hour": {"used_percentage": 42}}})", home.path());
    const fs::path capture = default_statusline_path(home.path());
    ASSERT_TRUE(read_official_limits(capture, NOW).has_value());
    run_hook(R"({"model": {"display_name": "Opus"}})", home.path(), NOW + 5);
    EXPECT_EQ(read_official_limits(capture, NOW + 5), std::nullopt);
}

// capture_statusline returns the JSON it wrote only when figures were present. For a non-object it
// writes the tombstone and returns nothing. A path below a file makes it throw.
TEST(StatuslineCapture, ReturnsTheCaptureOnlyWithFigures) {
    TempDir dir;
    const fs::path path = dir.path() / "latest.json";
    const Json session =
        utils::parse_json(R"({"rate_limits": {"seven_day": {"used_percentage": 3}}})");
    const auto capture = capture_statusline(session, path, NOW);
    ASSERT_TRUE(capture.has_value());
    EXPECT_EQ(utils::write_json(*capture, utils::JsonStyle::compact), read_text(path));
    EXPECT_EQ(capture_statusline(Json::array(), path, NOW), std::nullopt);
    EXPECT_EQ(read_text(path), TOMBSTONE);
    EXPECT_THROW(capture_statusline(session, path / "below-a-file", NOW), std::exception);
}

// Builds an expected window from an optional percentage and an optional reset epoch.
std::optional<WindowReading> window(std::optional<double> percentage,
                                    std::optional<std::int64_t> resets_at) {
    return WindowReading{percentage, resets_at};
}

// Cases for read_official_limits. A capture 600 seconds old is fresh and 601 is stale. Once now
// reaches resets_at, the percentage is dropped but the reset time is kept: T+100 drops it, T+101
// keeps 9. Fractions are cut toward zero, so 1736950000.9 becomes T. A capture time that is not a
// number is never stale. A capture time near the int64 minimum is marked stale without
// overflowing. Without now, nothing is stale or reset. A tombstone, a non-object or a broken file
// reads as absent.
TEST(OfficialLimitsReader, AppliesFreshnessResetAndCleaning) {
    struct Case {
        std::string name;
        std::string file;
        std::optional<std::int64_t> now;
        std::optional<OfficialLimits> expected;
    };
    const std::int64_t T = 1736950000;
    const std::vector<Case> cases = {
        {"fresh capture",
         R"({"captured_at_epoch": 1736950000, "rate_limits": {"five_hour": {"used_percentage": 42, "resets_at": 1736953200}, "seven_day": {"used_percentage": 12.5, "resets_at": 1737500000}}})",
         T + 600, OfficialLimits{window(42.0, 1736953200), window(12.5, 1737500000), T, false}},
        {"601 seconds old is stale",
         R"({"captured_at_epoch": 1736950000, "rate_limits": {"five_hour": {"used_percentage": 42}}})",
         T + 601, OfficialLimits{window(42.0, std::nullopt), std::nullopt, T, true}},
        {"reset time reached drops the percentage",
         R"({"captured_at_epoch": 1736950000, "rate_limits": {"five_hour": {"used_percentage": 42, "resets_at": 1736950100}, "seven_day": {"used_percentage": 9, "resets_at": 1736950101}}})",
         T + 100, OfficialLimits{window(std::nullopt, T + 100), window(9.0, T + 101), T, false}},
        {"leaked epoch, overshoot and beyond 101",
         R"({"captured_at_epoch": 1736950000, "rate_limits": {"five_hour": {"used_percentage": 1736950000}, "seven_day": {"used_percentage": 100.6}}})",
         T,
         OfficialLimits{window(std::nullopt, std::nullopt), window(100.0, std::nullopt), T, false}},
        {"101.5 is dropped, 101 kept as 100",
         R"({"captured_at_epoch": 1736950000, "rate_limits": {"five_hour": {"used_percentage": 101.5}, "seven_day": {"used_percentage": 101}}})",
         T,
         OfficialLimits{window(std::nullopt, std::nullopt), window(100.0, std::nullopt), T, false}},
        {"booleans count as missing",
         R"({"captured_at_epoch": 1736950000, "rate_limits": {"five_hour": {"used_percentage": true, "resets_at": false}}})",
         T, OfficialLimits{window(std::nullopt, std::nullopt), std::nullopt, T, false}},
        {"strings, negatives and huge numbers count as missing",
         R"({"captured_at_epoch": 1736950000, "rate_limits": {"five_hour": {"used_percentage": "NaN", "resets_at": "1736953200"}, "seven_day": {"used_percentage": -0.5, "resets_at": 1e300}}})",
         T,
         OfficialLimits{window(std::nullopt, std::nullopt), window(std::nullopt, std::nullopt), T,
                        false}},
        {"fractional reset cut toward zero",
         R"({"captured_at_epoch": 1736950000.9, "rate_limits": {"five_hour": {"used_percentage": 0, "resets_at": 1736953200.7}}})",
         T, OfficialLimits{window(0.0, 1736953200), std::nullopt, T, false}},
        {"reset in milliseconds is taken as seconds",
         R"({"captured_at_epoch": 1736950000, "rate_limits": {"five_hour": {"used_percentage": 30, "resets_at": 1736953200000}}})",
         T, OfficialLimits{window(30.0, 1736953200000), std::nullopt, T, false}},
        {"windows that are not objects",
         R"({"captured_at_epoch": 1736950000, "rate_limits": {"five_hour": 42, "seven_day": null}})",
         T, OfficialLimits{std::nullopt, std::nullopt, T, false}},
        {"capture time missing or not a number: never stale",
         R"({"captured_at_epoch": "yesterday", "rate_limits": {"five_hour": {"used_percentage": 1}}})",
         T + 100000, OfficialLimits{window(1.0, std::nullopt), std::nullopt, std::nullopt, false}},
        {"damaged capture time does not overflow",
         R"({"captured_at_epoch": -9223372036854775807, "rate_limits": {"five_hour": {"used_percentage": 1}}})",
         T, OfficialLimits{window(1.0, std::nullopt), std::nullopt, -9223372036854775807, true}},
        {"without now neither stale nor reset",
         R"({"captured_at_epoch": 1, "rate_limits": {"five_hour": {"used_percentage": 5, "resets_at": 2}}})",
         std::nullopt, OfficialLimits{window(5.0, 2), std::nullopt, 1, false}},
        {"tombstone", R"({"captured_at_epoch": 1736950000, "rate_limits": null})", T, std::nullopt},
        {"rate limits not an object", R"({"captured_at_epoch": 1, "rate_limits": [1]})", T,
         std::nullopt},
        {"not an object", R"([{"rate_limits": {}}])", T, std::nullopt},
        {"truncated", R"({"captured_at_epoch": 1736950000, "rate_limits": {"five_hour": {"us)", T,
         std::nullopt},
        {"empty file", "", T, std::nullopt},
        {"nested too deep",
         R"({"captured_at_epoch": 1, "rate_limits": )" + std::string(100000, '[') +
             std::string(100000, ']') + "}",
         T, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = dir.write("latest.json", c.file);
        const auto limits = read_official_limits(path, c.now);
        // Compares the whole records, including the stale flag and the capture time.
        EXPECT_EQ(limits, c.expected);
        if (limits && c.expected) {
            // Also compares the serialized forms, so to_json has to agree on every case where both
            // records are present.
            EXPECT_EQ(limits->to_json().dump(), c.expected->to_json().dump());
        }
    }
}

// Reading a directory or a missing file gives nothing. The one-argument overload reads the default
// capture under TempHome, which is absent until the hook has run.
TEST(OfficialLimitsReader, MissingFileOrDirectoryGivesAbsent) {
    TempDir dir;
    EXPECT_EQ(read_official_limits(dir.path() / "missing.json", NOW), std::nullopt);
    EXPECT_EQ(read_official_limits(dir.path(), NOW), std::nullopt);
    testing::TempHome home;
    EXPECT_EQ(read_official_limits(NOW), std::nullopt);
    run_hook(R"({"rate_limits": {"five_hour": {"used_percentage": 5}}})", home.path());
    EXPECT_TRUE(read_official_limits(NOW).has_value());
}

// to_json writes five_hour, seven_day, captured_at_epoch and stale in that order. A missing window
// or field becomes null, the percentage is written as 42.0, and the reset key is resets_at_epoch.
TEST(OfficialLimitsRecord, WritesKeysInOrderWithNulls) {
    const OfficialLimits limits{WindowReading{42.0, 1736953200}, std::nullopt, 1736950000, true};
    EXPECT_EQ(utils::write_json(limits.to_json(), utils::JsonStyle::compact),
              R"({"five_hour": {"used_percentage": 42.0, "resets_at_epoch": 1736953200}, )"
              R"("seven_day": null, "captured_at_epoch": 1736950000, "stale": true})");
    EXPECT_EQ(utils::write_json(WindowReading{}.to_json(), utils::JsonStyle::compact),
              R"({"used_percentage": null, "resets_at_epoch": null})");
}

// Numbers are cut toward zero, so -5.9 gives -5. Values outside the int64 range, such as the
// uint64 maximum or ±9.3e18, give nothing. Booleans, strings, null and arrays give nothing too.
TEST(FiniteInteger, AcceptsOnlyFiniteNumbers) {
    struct Case {
        std::string json;
        std::optional<std::int64_t> expected;
    };
    const std::vector<Case> cases = {
        {"5", 5},
        {"-5.9", -5},
        {"5.9", 5},
        {"18446744073709551615", std::nullopt},
        {"9.3e18", std::nullopt},
        {"-9.3e18", std::nullopt},
        {"true", std::nullopt},
        {"\"5\"", std::nullopt},
        {"null", std::nullopt},
        {"[5]", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(finite_integer(utils::parse_json(c.json)), c.expected);
    }
}

}  // namespace
}  // namespace tallyhawk::output
