// The `tallyhawk` command answers the status-line hook without loading the engine module or
// its libraries, and opens the module for every other run mode.

#include <gtest/gtest.h>
#include <filesystem>
#include <string>

#include "support/process_run.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using tallyhawk::testing::binary_dir;
using tallyhawk::testing::ProcessResult;
using tallyhawk::testing::quoted;
using tallyhawk::testing::run_shell;
using tallyhawk::testing::TempDir;

// Runs `program args` with the loader reporting every library it loads on standard error.
// GLIBC_TUNABLES is `tunables`, or unset when that is empty.
ProcessResult run_traced(const TempDir& scratch, const fs::path& program, const std::string& args,
                         const std::string& tunables = "") {
    const std::string input = R"({"model": {"display_name": "Opus"}})";
    const std::string tunable_setting =
        tunables.empty() ? "unset GLIBC_TUNABLES; "
                         : "export GLIBC_TUNABLES=" + tallyhawk::testing::quoted(tunables) + "; ";
    return run_shell(tunable_setting + "HOME=" + quoted(scratch.path()) + " LD_DEBUG=libs " +
                         quoted(program) + " " + args,
                     scratch, &input);
}

TEST(LauncherProcess, TheHookLoadsNeitherTheEngineNorItsLibraries) {
    TempDir scratch;
    const ProcessResult hook = run_traced(scratch, binary_dir() / "tallyhawk", "--statusline");
    EXPECT_EQ(hook.status, 0);
    EXPECT_EQ(hook.out, "Opus\n");
    for (const char* library :
         {"libtallyhawk_engine", "libsimdjson", "libdate-tz", "libutf8proc"}) {
        EXPECT_EQ(hook.err.find(library), std::string::npos) << library;
    }

    const ProcessResult version = run_traced(scratch, binary_dir() / "tallyhawk", "--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("tallyhawk ", 0), 0u) << version.out;
    EXPECT_NE(version.err.find("libtallyhawk_engine"), std::string::npos);
}

// How many times the loader started a program in a run traced by LD_DEBUG=libs.
std::size_t program_starts(const std::string& trace) {
    std::size_t starts = 0;
    for (std::size_t at = trace.find("initialize program:"); at != std::string::npos;
         at = trace.find("initialize program:", at + 1)) {
        ++starts;
    }
    return starts;
}

TEST(LauncherProcess, TheEngineRunsOnceRestartedWithTheHugePageHeap) {
    TempDir scratch;
    const fs::path program = binary_dir() / "tallyhawk";
    const ProcessResult hook = run_traced(scratch, program, "--statusline");
    EXPECT_EQ(program_starts(hook.err), 1u) << hook.err;

    const ProcessResult version = run_traced(scratch, program, "--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("tallyhawk ", 0), 0u) << version.out;
    EXPECT_EQ(program_starts(version.err), 2u) << version.err;
    // The engine is opened only by the restarted program.
    EXPECT_GT(version.err.find("libtallyhawk_engine"), version.err.rfind("initialize program:"));

    // A value the user chose is kept, and no restart is needed for it.
    const ProcessResult chosen =
        run_traced(scratch, program, "--version", "glibc.malloc.hugetlb=0");
    EXPECT_EQ(chosen.status, 0);
    EXPECT_EQ(program_starts(chosen.err), 1u) << chosen.err;
}

TEST(LauncherProcess, AProgramWithoutItsEngineStillAnswersTheHookAndSaysWhatIsMissing) {
    TempDir scratch;
    const fs::path lone = scratch.path() / "bin" / "tallyhawk";
    fs::create_directories(lone.parent_path());
    fs::copy_file(binary_dir() / "tallyhawk", lone);

    const ProcessResult hook = run_traced(scratch, lone, "--statusline");
    EXPECT_EQ(hook.status, 0);
    EXPECT_EQ(hook.out, "Opus\n");

    const ProcessResult once = run_traced(scratch, lone, "--once");
    EXPECT_EQ(once.status, 1);
    EXPECT_EQ(once.out, "");
    EXPECT_NE(once.err.find("tallyhawk: cannot open its engine module; looked for " +
                            (lone.parent_path() / "libtallyhawk_engine.so").string()),
              std::string::npos)
        << once.err;
}

TEST(LauncherProcess, AnEngineModuleThatDoesNotOpenIsReportedWithTheLoadersReason) {
    TempDir scratch;
    const fs::path lone = scratch.path() / "bin" / "tallyhawk";
    fs::create_directories(lone.parent_path());
    fs::copy_file(binary_dir() / "tallyhawk", lone);
    const fs::path broken = scratch.write("bin/libtallyhawk_engine.so", "not a shared object");

    const ProcessResult once = run_traced(scratch, lone, "--once");
    EXPECT_EQ(once.status, 1);
    EXPECT_NE(
        once.err.find("tallyhawk: cannot open its engine module; looked for " + broken.string()),
        std::string::npos)
        << once.err;
    // The loader's own words name the file it could not use.
    EXPECT_NE(once.err.find("\n  " + broken.string()), std::string::npos) << once.err;
}

}  // namespace
