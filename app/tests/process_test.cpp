#include "process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/temp_home.h"

namespace tallyhawk::app {
namespace {

using namespace std::chrono_literals;

TEST(OpenInBrowser, HandsTheAddressToThePlatformOpenerAsOneArgument) {
    testing::TempDir dir;
    const auto record = dir.path() / "opened.txt";
    const auto opener =
        dir.write("xdg-open", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"" + record.string() +
                                  ".tmp\" && mv \"" + record.string() + ".tmp\" \"" +
                                  record.string() + "\"\n");
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    testing::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
    // Spaces, '&', quotes and "$(z)" would be split or expanded if a shell read the URL, so "1|"
    // plus the unchanged text proves a single literal argument.
    const std::string url = "https://site.test/a b?x=1&y='$(z)'";
    ASSERT_TRUE(open_in_browser(url));
    // The opener may finish after open_in_browser returns, so this polls for at most 500 × 10 ms =
    // 5 s before comparing.
    for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(testing::read_text(record), "1|" + url);
}

TEST(OpenInBrowser, AMissingOpenerIsReported) {
    // No directory on PATH holds an opener, so the launch fails and the call must return false.
    testing::ScopedEnv path("PATH", "/nonexistent");
    EXPECT_FALSE(open_in_browser("https://site.test/"));
}

TEST(SelfExecutablePath, NamesThisTestProgram) {
    const std::filesystem::path self = self_executable_path();
    EXPECT_TRUE(self.is_absolute());
    // Must match the name of the built test binary.
    EXPECT_EQ(self.filename(), "zentrel_tests");
}

}  // namespace
}  // namespace tallyhawk::app
