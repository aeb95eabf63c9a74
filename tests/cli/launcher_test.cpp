/*
 * Checks the small launcher that runs before the engine: whether a command line is the status-line
 * hook, where the engine module is looked for, how a run without the program's own path is
 * refused, and how the glibc tunables variable is extended. Each behaviour is tested through a
 * pure function with table cases, except the refusal. That test plants a file in the working
 * directory and checks that nothing is loaded from there.
 */
#include "tallyhawk/cli/launcher.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_home.h"

namespace tallyhawk::cli {
namespace {

// Only the exact word "--statusline" counts, anywhere on the line; "--statusline=1" does not, and
// any -v or --version turns the hook off.
TEST(Launcher, AnswersTheHookItselfUnlessTheVersionIsAskedFor) {
    struct Case {
        std::vector<std::string> args;
        bool hook;
    };
    const Case cases[] = {
        {{"--statusline"}, true},
        {{"--plan", "pro", "--statusline"}, true},
        {{"--statusline", "--version"}, false},
        {{"-v", "--statusline"}, false},
        {{"--once"}, false},
        {{"--statusline=1"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runs_statusline_hook(c.args), c.hook) << ::testing::PrintToString(c.args);
    }
}

// Two candidates in order: the executable's own directory, then a "tallyhawk" directory under the
// prefix's lib directory. Both candidates share one file name.
TEST(Launcher, LooksForTheEngineBesideTheProgramThenInTheInstalledLibraryDirectory) {
    const auto candidates = engine_module_candidates("/opt/th/bin/tallyhawk");
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0].parent_path(), std::filesystem::path("/opt/th/bin"));
    EXPECT_EQ(candidates[1].parent_path().filename(), "tallyhawk");
    EXPECT_EQ(candidates[1].string().rfind("/opt/th/lib", 0), 0u) << candidates[1];
    EXPECT_EQ(candidates[0].filename(), candidates[1].filename());
}

TEST(Launcher, WithoutItsOwnPathItRefusesInsteadOfSearchingTheWorkingDirectory) {
    // A module planted in the working directory must not be what runs.
    tallyhawk::testing::TempDir dir;
    // A module under the name the engine might be looked for by, in the directory that is about to
    // become the working directory.
    dir.write("libtallyhawk_engine.so", "planted");
    const auto previous = std::filesystem::current_path();
    // Entering the directory makes any relative lookup find the planted file.
    std::filesystem::current_path(dir.path());
    char program[] = "tallyhawk";
    char* argv[] = {program, nullptr};
    std::ostringstream err;
    // No own path is passed, so the launcher must fail with status 1 and its message rather than
    // search elsewhere.
    const int status = run_engine_module(std::nullopt, 1, argv, err);
    // The working directory is restored before any check runs, so later tests see the original one
    // whatever the result.
    std::filesystem::current_path(previous);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err.str(),
              "tallyhawk: cannot find the path of its own executable, so cannot find its engine "
              "module\n");
}

// nullptr and "" both yield only the huge-page setting; other settings are kept and the new one is
// appended after ':'.
TEST(Launcher, AddsTheHugePageHeapToGlibcTunablesUnlessItIsNamedAlready) {
    struct Case {
        const char* current;
        std::optional<std::string> wanted;
    };
    // Any entry already named glibc.malloc.hugetlb, whatever its value, leaves the variable
    // unchanged (nullopt). "x.glibc.malloc.hugetlb" is a different name, so it still gets the
    // setting appended.
    const Case cases[] = {
        {nullptr, "glibc.malloc.hugetlb=1"},
        {"", "glibc.malloc.hugetlb=1"},
        {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1"},
        {"glibc.malloc.hugetlb=1", std::nullopt},
        {"glibc.malloc.hugetlb=0", std::nullopt},
        {"glibc.malloc.arena_max=2:glibc.malloc.hugetlb=2", std::nullopt},
        {"x.glibc.malloc.hugetlb=0", "x.glibc.malloc.hugetlb=0:glibc.malloc.hugetlb=1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tunables_with_huge_page_heap(c.current), c.wanted)
            << (c.current == nullptr ? "(unset)" : c.current);
    }
}

}  // namespace
}  // namespace tallyhawk::cli
