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

TEST(ReadFile, ReadsBytesAndRejectsMissingFilesAndDirectories) {
    TempDir dir;
    const fs::path file = dir.write("f.bin", std::string("a\0b", 3));
    EXPECT_EQ(read_file(file), std::string("a\0b", 3));
    EXPECT_THROW(read_file(dir.path() / "missing"), std::system_error);
    EXPECT_THROW(read_file(dir.path()), std::system_error);
}

}  // namespace
}  // namespace tallyhawk::utils
