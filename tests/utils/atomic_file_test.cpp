#include "tallyhawk/utils/atomic_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_home.h"

namespace tallyhawk::utils {
namespace {

namespace fs = std::filesystem;
using tallyhawk::testing::read_text;
using tallyhawk::testing::TempDir;

TEST(AtomicFile, TempNamesCarryTheProcessId) {
    const std::string pid = std::to_string(getpid());
    EXPECT_EQ(temp_path_for("/x/latest.json", TempNaming::append_pid),
              "/x/latest.json." + pid + ".tmp");
    EXPECT_EQ(temp_path_for("/x/latest.json", TempNaming::replace_extension),
              "/x/latest." + pid + ".tmp");
}

TEST(AtomicFile, CreatesParentsAndReplacesTheTargetLeavingNoTemporary) {
    TempDir dir;
    const fs::path target = dir.path() / "a" / "b" / "state.json";
    write_file_atomically(target, "first");
    write_file_atomically(target, "second");
    EXPECT_EQ(read_text(target), "second");
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator{}),
              1);
}

TEST(AtomicFile, FailsWhenTheTargetIsADirectoryAndCleansUp) {
    TempDir dir;
    const fs::path target = dir.path() / "taken";
    fs::create_directories(target / "inner");
    EXPECT_ANY_THROW(write_file_atomically(target, "x"));
    EXPECT_FALSE(fs::exists(temp_path_for(target, TempNaming::append_pid)));
    EXPECT_TRUE(fs::is_directory(target));
}

TEST(AppendToFile, AppendsWholeTextsCreatesWithOwnerOnlyModeAndRefusesLinks) {
    TempDir dir;
    const fs::path target = dir.path() / "history.jsonl";
    append_to_file(target, "one\n");
    append_to_file(target, "two\n");
    EXPECT_EQ(read_text(target), "one\ntwo\n");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    const fs::path elsewhere = dir.write("elsewhere", "kept");
    fs::create_symlink(elsewhere, dir.path() / "link.jsonl");
    EXPECT_ANY_THROW(append_to_file(dir.path() / "link.jsonl", "x\n"));
    EXPECT_EQ(read_text(elsewhere), "kept");
    EXPECT_ANY_THROW(append_to_file(dir.path() / "missing" / "history.jsonl", "x\n"));
}

TEST(ReadFile, ReadsBytesAndRejectsMissingFilesAndDirectories) {
    TempDir dir;
    const fs::path file = dir.write("f.bin", std::string("a\0b", 3));
    EXPECT_EQ(read_file(file), std::string("a\0b", 3));
    EXPECT_THROW(read_file(dir.path() / "missing"), std::system_error);
    EXPECT_THROW(read_file(dir.path()), std::system_error);
}

}  // namespace
}  // namespace tallyhawk::utils
