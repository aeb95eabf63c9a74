/*
 * Tests the status-line hook and its capture history. run_statusline reads a JSON record from the
 * input, writes a status line to the output, stores the latest capture in the status-line file,
 * and appends a line to the history under the home directory, but only when the rate-limit figures
 * differ from the last line. read_history turns that file back into records and skips any line
 * that is not whole. prune_history rewrites an oversized history without old or broken lines.
 */
#include "tallyhawk/output/limit_history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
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

constexpr std::int64_t NOW = 1736950000;
constexpr std::int64_t DAY = 86400;

// The hook's printed line is discarded; only the files it writes are checked.
void run_hook(const std::string& input, const fs::path& home, std::int64_t now) {
    std::istringstream in(input);
    std::ostringstream out;
    run_statusline(in, out, home, now);
}

std::string limits(const std::string& five, const std::string& seven = "null") {
    return R"({"five_hour": )" + five + R"(, "seven_day": )" + seven + "}";
}

// Figures are compared by value: 42 equals 42.0, an integer reset equals a float one, and other
// members are ignored. A record with no rate limits appends nothing, yet the next capture after it
// is appended even with unchanged figures. A string percentage is not usable.
TEST(HistoryAppend, TheHookAppendsOneLineOnlyWhenFiguresChange) {
    const std::string five_42 = R"({"used_percentage": 42, "resets_at": 1736953200})";
    const std::string five_43 = R"({"used_percentage": 43, "resets_at": 1736953200})";
    const std::string seven = R"({"used_percentage": 12, "resets_at": 1737500000})";
    const std::string seven_moved = R"({"used_percentage": 12, "resets_at": 1737600000})";
    struct Step {
        std::string rate_limits;  // empty: a record without rate limits (the tombstone)
        bool appended;
    };
    const std::vector<Step> steps = {
        {limits(five_42, seven), true},
        {limits(five_42, seven), false},  // the same figures again
        {R"({"five_hour": {"used_percentage": 42.0, "resets_at": 1736953200.0}, "seven_day": )" +
             seven + R"(, "extra": 1})",
         false},  // same figures, other spelling and other members
        {limits(five_43, seven), true},
        {limits(five_43, seven_moved), true},  // only a reset time moved
        {"", false},                           // tombstone
        {limits(five_43, seven_moved), true},  // differs from the tombstone before it
        {R"({"five_hour": {"used_percentage": "43"}})", false},  // nothing usable
    };
    TempDir home;
    std::string expected;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        // Each step runs a minute later, so every appended line has its own capture time.
        const std::int64_t now = NOW + static_cast<std::int64_t>(i) * 60;
        const std::string input = steps[i].rate_limits.empty()
                                      ? "{}"
                                      : R"({"rate_limits": )" + steps[i].rate_limits + "}";
        run_hook(input, home.path(), now);
        if (steps[i].appended) {
            // Each appended line holds the capture time and the input's rate_limits, written
            // compact as given, including a null seven_day.
            expected += R"({"captured_at_epoch": )" + std::to_string(now) + R"(, "rate_limits": )" +
                        utils::write_json(utils::parse_json(steps[i].rate_limits),
                                          utils::JsonStyle::compact) +
                        "}\n";
        }
        const fs::path history = default_history_path(home.path());
        EXPECT_EQ(fs::exists(history) ? read_text(history) : "", expected);
    }
    EXPECT_EQ(default_history_path(home.path()),
              home.path() / ".tallyhawk" / "statusline" / "history.jsonl");
}

TEST(HistoryAppend, AFailedAppendLeavesTheCaptureAndTheLine) {
    TempDir home;
    const fs::path history = default_history_path(home.path());
    // With a directory at the history path, the append cannot succeed.
    fs::create_directories(history / "inside");  // a directory where the file should be
    std::istringstream in(R"({"rate_limits": {"five_hour": {"used_percentage": 42}}})");
    std::ostringstream out;
    // The failed append still leaves exit code 0, the printed line, and the status-line file,
    // which is written without a trailing newline.
    EXPECT_EQ(run_statusline(in, out, home.path(), NOW), 0);
    EXPECT_EQ(out.str(), "5h 42%\n");
    EXPECT_EQ(
        read_text(default_statusline_path(home.path())),
        R"({"captured_at_epoch": 1736950000, "rate_limits": {"five_hour": {"used_percentage": 42}}})");

    // A capture too long for one line is not appended at all.
    TempDir other;
    // The extra member sits inside rate_limits, so the padding alone pushes the line past
    // HISTORY_MAX_LINE_BYTES.
    const std::string padding(HISTORY_MAX_LINE_BYTES, 'x');
    run_hook(
        R"({"rate_limits": {"five_hour": {"used_percentage": 42}, "note": ")" + padding + "\"}}",
        other.path(), NOW);
    EXPECT_FALSE(fs::exists(default_history_path(other.path())));
}

TEST(HistoryReader, SkipsEveryLineThatIsNotAWholeRecord) {
    TempDir dir;
    const std::string good_a =
        R"({"captured_at_epoch": 1736950000, "rate_limits": {"five_hour": {"used_percentage": 42, "resets_at": 1736953200}}})";
    const std::string good_b =
        R"({"captured_at_epoch": 1736950060, "rate_limits": {"seven_day": {"used_percentage": 100.5, "resets_at": 1737500000}}})";
    // Besides the two good records, every line is skipped: text that is not JSON, a blank line, an
    // array, raw bytes, a negative or string capture time, null rate_limits, a missing capture
    // time, an overlong line, and a tail cut off mid-write.
    const std::string text =
        good_a + "\n" + "not json\n" + "\n" + "[1, 2]\n" + std::string("\x00\xff\x01\n", 4) +
        R"({"captured_at_epoch": -5, "rate_limits": {}})" + "\n" +
        R"({"captured_at_epoch": "1736950000", "rate_limits": {}})" + "\n" +
        R"({"captured_at_epoch": 1736950000, "rate_limits": null})" + "\n" +
        R"({"rate_limits": {}})" + "\n" +
        "{\"captured_at_epoch\": 1736950000, \"rate_limits\": {\"x\": \"" +
        std::string(100000, 'y') + "\"}}\n" + good_b + "\n" +
        R"({"captured_at_epoch": 1736950120, "rate_limits": {"five_ho)";  // cut off mid-write
    const fs::path path = dir.write("history.jsonl", text);
    const std::vector<HistoryRecord> expected = {
        {1736950000, WindowReading{42.0, 1736953200}, std::nullopt},
        {1736950060, std::nullopt, WindowReading{100.0, 1737500000}},
    };
    EXPECT_EQ(read_history(path), expected);
    // Megabytes of bytes without a line break pass without being held; the line after counts.
    std::string huge(3 << 20, '\xff');
    const fs::path binary = dir.write("huge.jsonl", huge + "\n" + good_a + "\n" + huge);
    EXPECT_EQ(read_history(binary), std::vector<HistoryRecord>{expected.front()});
    EXPECT_TRUE(read_history(dir.path() / "missing.jsonl").empty());
    // A directory, like a missing file, gives no records.
    EXPECT_TRUE(read_history(dir.path()).empty());
}

TEST(HistoryPrune, RewritesALargeFileWithoutOldOrBrokenLines) {
    TempDir dir;
    const fs::path path = dir.path() / "history.jsonl";
    auto line = [](std::int64_t captured) {
        return R"({"captured_at_epoch": )" + std::to_string(captured) +
               R"(, "rate_limits": {"five_hour": {"used_percentage": 42}}})" + "\n";
    };
    const std::string recent = line(NOW - 29 * DAY) + line(NOW - 60);
    std::string text;
    while (text.size() <= HISTORY_PRUNE_BYTES) {
        text += line(NOW - 31 * DAY) + "garbage\n";
    }
    dir.write("history.jsonl", line(NOW - HISTORY_KEEP_SECONDS) + text + recent);

    EXPECT_TRUE(prune_history(path, NOW));
    EXPECT_EQ(read_text(path), line(NOW - HISTORY_KEEP_SECONDS) + recent);
    // Large with nothing to drop: the same file, not a rewritten copy.
    std::string busy;
    while (busy.size() <= HISTORY_PRUNE_BYTES) {
        busy += line(NOW - 60);
    }
    dir.write("history.jsonl", busy);
    // An unchanged inode shows that the file was left in place rather than replaced.
    const auto inode = [&] {
        struct stat status {};
        return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
    };
    const auto before = inode();
    EXPECT_FALSE(prune_history(path, NOW));
    EXPECT_EQ(inode(), before);
    EXPECT_EQ(read_text(path), busy);
    // Small now, so it stays as it is, old lines and all.
    dir.write("history.jsonl", line(NOW - 40 * DAY) + "garbage\n");
    EXPECT_FALSE(prune_history(path, NOW));
    EXPECT_EQ(read_text(path), line(NOW - 40 * DAY) + "garbage\n");
    EXPECT_FALSE(prune_history(dir.path() / "missing.jsonl", NOW));
}

}  // namespace
}  // namespace tallyhawk::output
