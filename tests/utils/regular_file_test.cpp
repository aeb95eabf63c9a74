#include "tallyhawk/utils/regular_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "support/temp_home.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace tallyhawk::utils {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(OpenRegularFile, ReadsRegularFilesAndFilesLinkedToThem) {
    const TempDir dir;
    const fs::path file = dir.write("a.json", "{}");
    const fs::path link = dir.path() / "link.json";
    fs::create_symlink(file, link);
    for (const fs::path& path : {file, link}) {
        const FilePtr opened = open_regular_file(path);
        char text[3] = {};
        EXPECT_EQ(std::fread(text, 1, 2, opened.get()), 2u) << path;
        EXPECT_STREQ(text, "{}");
    }
}

#if !defined(_WIN32)
// A FIFO would block the open until some writer came, and a device never ends; both are
// refused at once.
TEST(OpenRegularFile, RefusesEverythingElseWithoutBlocking) {
    const TempDir dir;
    const fs::path fifo = dir.path() / "x.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path zero = dir.path() / "zero.json";
    fs::create_symlink("/dev/zero", zero);
    fs::create_directories(dir.path() / "folder");
    struct Case {
        fs::path path;
        int error;
    };
    const Case cases[] = {
        {fifo, EINVAL},
        {zero, EINVAL},
        {dir.path() / "folder", EINVAL},
        {dir.path() / "missing.json", ENOENT},
    };
    for (const Case& c : cases) {
        try {
            open_regular_file(c.path);
            ADD_FAILURE() << c.path;
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), c.error) << c.path << ": " << error.what();
            EXPECT_NE(std::string(error.what()).find(c.path.string()), std::string::npos);
        }
    }
}
#endif

}  // namespace
}  // namespace tallyhawk::utils
