// The log-tree generator that benchmarks and end-to-end tests build their data with.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "support/temp_home.h"
#include "tallyhawk/utils/json.h"

namespace {

namespace fs = std::filesystem;
using tallyhawk::testing::binary_dir;
using tallyhawk::testing::read_text;
using tallyhawk::testing::TempDir;

constexpr std::int64_t NOW = 1797331872;  // 2026-12-15T10:51:12Z

// Runs the generator for a 1 MB tree spanning five days into `out`, with the given seed and the
// fixed NOW, and discards its output. It returns the exit code, or -1 when the process did not
// exit normally (for example when a signal killed it), so a crash never passes as success or as a
// particular failure code.
int run_loggen(const fs::path& out, const std::string& seed) {
    const std::string command = (binary_dir() / "tallyhawk_loggen").string() + " --out '" +
                                out.string() + "' --size-mb 1 --days 5 --seed " + seed + " --now " +
                                std::to_string(NOW) + " > /dev/null 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Relative path -> content of every file below `root`.
std::map<std::string, std::string> read_tree(const fs::path& root) {
    std::map<std::string, std::string> files;
    // Only regular files are kept, and each key is relative to `root`. Two trees written into
    // different directories therefore compare equal exactly when they hold the same file names
    // with the same bytes.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            files[fs::relative(entry.path(), root).string()] = read_text(entry.path());
        }
    }
    return files;
}

// Returns the last non-empty line and ignores trailing newlines. For "a\nb\n\n", `end` is 2 and
// `begin` is 1, so substr(2, 1) gives "b". For text with no newline before `end`, `begin` is npos
// and `end - begin` wraps to end + 1, so the whole first line is taken.
std::string last_line(const std::string& text) {
    const auto end = text.find_last_not_of('\n');
    const auto begin = text.rfind('\n', end);
    return text.substr(begin == std::string::npos ? 0 : begin + 1, end - begin);
}

// "2026-12-15T10:11:12.345Z" as milliseconds since the epoch.
std::int64_t parse_millis(const std::string& text) {
    int year = 0;
    unsigned month = 0, day = 0;
    int hour = 0, minute = 0, second = 0, millis = 0;
    // All seven fields must parse. A timestamp without the millisecond part fails this expectation
    // and leaves `millis` at zero.
    EXPECT_EQ(std::sscanf(text.c_str(), "%d-%u-%uT%d:%d:%d.%dZ", &year, &month, &day, &hour,
                          &minute, &second, &millis),
              7)
        << text;
    using namespace std::chrono;
    // Whole days since the epoch are turned into milliseconds, then the time of day is added. For
    // 10:11:12.345 that is (10*60+11)*60+12 = 36,672 s, so 36,672,000 + 345 ms. The 1000LL keeps
    // the product in 64 bits.
    const sys_days date =
        year_month_day{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
    return duration_cast<milliseconds>(date.time_since_epoch()).count() +
           ((hour * 60 + minute) * 60 + second) * 1000LL + millis;
}

std::int64_t mtime_millis(const fs::path& file) {
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0);
    // Nanoseconds are cut down to whole milliseconds, the same precision as the log timestamps
    // this value is compared with.
    return info.st_mtim.tv_sec * 1000LL + info.st_mtim.tv_nsec / 1000000;
}

TEST(LogGenerator, SameSeedGivesTheSameBytesAndAnotherSeedOtherBytes) {
    TempDir dir;
    ASSERT_EQ(run_loggen(dir.path() / "a", "7"), 0);
    ASSERT_EQ(run_loggen(dir.path() / "b", "7"), 0);
    ASSERT_EQ(run_loggen(dir.path() / "c", "8"), 0);
    const auto first = read_tree(dir.path() / "a");
    EXPECT_FALSE(first.empty());
    // Both runs with seed 7 must give identical maps, meaning the same file names and the same
    // bytes. The run with seed 8 must differ somewhere.
    EXPECT_EQ(first, read_tree(dir.path() / "b"));
    EXPECT_NE(first, read_tree(dir.path() / "c"));
}

TEST(LogGenerator, RefusesADirectoryThatIsNotEmpty) {
    TempDir dir;
    dir.write("tree/keep.txt", "mine");
    EXPECT_NE(run_loggen(dir.path() / "tree", "1"), 0);
    // The refusal must leave the existing file untouched as well as give a non-zero exit code.
    EXPECT_EQ(read_text(dir.path() / "tree" / "keep.txt"), "mine");
}

TEST(LogGenerator, TreeHasProjectsStreamedCopiesAndFileTimesOfTheLastLine) {
    TempDir dir;
    const fs::path root = dir.path() / "tree";
    ASSERT_EQ(run_loggen(root, "3"), 0);

    std::set<std::string> projects;
    std::uint64_t bytes = 0;
    std::int64_t newest = 0;
    std::map<std::string, int> copies;  // message id + request id -> lines
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        ASSERT_EQ(entry.path().extension(), ".jsonl") << entry.path();
        // The first component of the relative path is the project directory, so `projects`
        // collects one entry per directory that holds at least one file.
        projects.insert(fs::relative(entry.path(), root).begin()->string());
        const std::string text = read_text(entry.path());
        bytes += text.size();
        const auto last = tallyhawk::utils::parse_json(last_line(text));
        ASSERT_TRUE(last.is_object()) << entry.path();
        const std::int64_t last_ms = parse_millis(last.at("timestamp").get<std::string>());
        // The generator sets each file's modification time to the timestamp of that file's last
        // line.
        EXPECT_EQ(mtime_millis(entry.path()), last_ms) << entry.path();
        newest = std::max(newest, last_ms);

        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            // A plain text search skips lines without a request id before any parsing. Lines that
            // do not parse to an object are skipped as well.
            if (line.find("\"requestId\"") == std::string::npos) {
                continue;
            }
            const auto value = tallyhawk::utils::Json::parse(line, nullptr, false);
            if (value.is_object() && value.value("type", "") == "assistant") {
                // The key joins the message id and the request id. A count above 1 means the same
                // response appears on several lines, which are the streamed copies.
                ++copies[value["message"]["id"].get<std::string>() + ":" +
                         value["requestId"].get<std::string>()];
            }
        }
    }
    EXPECT_GE(projects.size(), 3u);
    for (const auto& project : projects) {
        EXPECT_EQ(project.front(), '-') << project;
    }
    // The total size must fall within 15% of 1 MiB, that is 1,048,576 ± 157,286 bytes.
    EXPECT_NEAR(static_cast<double>(bytes), 1 << 20, 0.15 * (1 << 20));
    // The newest session is still running: its last line lies in the hour of "now".
    EXPECT_LE(newest, NOW * 1000);
    EXPECT_GE(newest, NOW * 1000 - 60 * 60 * 1000);
    const auto streamed = std::count_if(copies.begin(), copies.end(),
                                        [](const auto& item) { return item.second > 1; });
    // More than ten message/request pairs must occur more than once.
    EXPECT_GT(streamed, 10);
}

}  // namespace
