/*
 * Tests for writing the usage snapshot as a state file. The default location is
 * .tallyhawk/state/latest.json under the given home. A write creates missing parent directories
 * and stores exactly the text format_json gives for the snapshot, with no trailing newline. A
 * snapshot that cannot be serialized, or a target that cannot be written, makes the call throw;
 * the earlier file and its directory are left as they were.
 */
#include "tallyhawk/output/state_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "support/temp_home.h"
#include "tallyhawk/output/formatters.h"

namespace tallyhawk::output {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;

UsageSnapshot make_snapshot() {
    UsageSnapshot snapshot;
    snapshot.plan = "żółw";  // kept as it is, not escaped
    return snapshot;
}

// Built once and shared by every test, so each write compares against the same format_json output.
const UsageSnapshot SNAPSHOT = make_snapshot();

TEST(StateFile, DefaultPathUnderHome) {
    EXPECT_EQ(default_state_path("/home/u"), fs::path("/home/u/.tallyhawk/state/latest.json"));
}

TEST(StateFile, WritesTheJsonDocumentAndCreatesParents) {
    TempDir dir;
    const fs::path target = dir.path() / "deep" / "er" / "latest.json";
    write_state_file(SNAPSHOT, target);
    EXPECT_EQ(read_text(target), format_json(SNAPSHOT));
    // format_json output is stored as it is, with no newline added, which is why the equality
    // above holds exactly.
    EXPECT_NE(read_text(target).back(), '\n');
    EXPECT_NE(read_text(target).find("\"plan\": \"żółw\""), std::string::npos);
    // Only the target remains: the temporary file was renamed over it.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(target.parent_path())) {
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

TEST(StateFile, ReplacesAnEarlierFileWhole) {
    TempDir dir;
    // 5000 bytes is longer than the new document, so a write that overwrote only the start would
    // leave trailing 'x's behind and fail the equality.
    const fs::path target = dir.write("state/latest.json", std::string(5000, 'x'));
    write_state_file(SNAPSHOT, target);
    EXPECT_EQ(read_text(target), format_json(SNAPSHOT));
}

TEST(StateFile, NonFiniteSnapshotWritesNothing) {
    TempDir dir;
    const fs::path target = dir.write("state/latest.json", "old");
    UsageSnapshot broken = SNAPSHOT;
    broken.local.cost_usd = std::numeric_limits<double>::quiet_NaN();
    // A NaN cost cannot be written as JSON, so serialization throws before the target is touched.
    EXPECT_THROW(write_state_file(broken, target), utils::JsonWriteError);
    EXPECT_EQ(read_text(target), "old");
    // One entry means the target alone: nothing half-written is left beside it after the failure.
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()),
              1);
}

TEST(StateFile, FailuresReachTheCaller) {
    TempDir dir;
    const fs::path directory_target = dir.path() / "is_a_dir";
    fs::create_directories(directory_target / "child");
    // A target that is a non-empty directory must throw and keep its contents.
    EXPECT_ANY_THROW(write_state_file(SNAPSHOT, directory_target));
    EXPECT_TRUE(fs::is_directory(directory_target / "child"));

    // dir.write returns the written file's path, so appending a name gives a target whose parent
    // is a regular file.
    const fs::path blocked = dir.write("file", "x") / "latest.json";  // parent is a file
    EXPECT_ANY_THROW(write_state_file(SNAPSHOT, blocked));
}

}  // namespace
}  // namespace tallyhawk::output
