// The `tallyhawk` command answers the status-line hook without loading the engine module or
// its libraries, and opens the module for every other run mode.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using tallyhawk::testing::binary_dir;
using tallyhawk::testing::read_text;
using tallyhawk::testing::TempDir;

struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";  // temporary paths hold no quotes
}

// Runs `program args` with the loader reporting every library it loads on standard error.
ProgramRun run_traced(const TempDir& scratch, const fs::path& program, const std::string& args) {
    const fs::path in = scratch.write("stdin.txt", R"({"model": {"display_name": "Opus"}})");
    const fs::path out = scratch.path() / "stdout.txt";
    const fs::path err = scratch.path() / "stderr.txt";
    const std::string command = "HOME=" + quoted(scratch.path()) + " LD_DEBUG=libs " +
                                quoted(program) + " " + args + " < " + quoted(in) + " > " +
                                quoted(out) + " 2> " + quoted(err);
    const int raw = std::system(command.c_str());
    return ProgramRun{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_text(out), read_text(err)};
}

TEST(LauncherProcess, TheHookLoadsNeitherTheEngineNorItsLibraries) {
    TempDir scratch;
    const ProgramRun hook = run_traced(scratch, binary_dir() / "tallyhawk", "--statusline");
    EXPECT_EQ(hook.status, 0);
    EXPECT_EQ(hook.out, "Opus\n");
    for (const char* library :
         {"libtallyhawk_engine", "libsimdjson", "libdate-tz", "libutf8proc"}) {
        EXPECT_EQ(hook.err.find(library), std::string::npos) << library;
    }

    const ProgramRun version = run_traced(scratch, binary_dir() / "tallyhawk", "--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("tallyhawk ", 0), 0u) << version.out;
    EXPECT_NE(version.err.find("libtallyhawk_engine"), std::string::npos);
}

TEST(LauncherProcess, AProgramWithoutItsEngineStillAnswersTheHookAndSaysWhatIsMissing) {
    TempDir scratch;
    const fs::path lone = scratch.path() / "bin" / "tallyhawk";
    fs::create_directories(lone.parent_path());
    fs::copy_file(binary_dir() / "tallyhawk", lone);

    const ProgramRun hook = run_traced(scratch, lone, "--statusline");
    EXPECT_EQ(hook.status, 0);
    EXPECT_EQ(hook.out, "Opus\n");

    const ProgramRun once = run_traced(scratch, lone, "--once");
    EXPECT_EQ(once.status, 1);
    EXPECT_EQ(once.out, "");
    EXPECT_NE(once.err.find("tallyhawk: cannot open its engine module; looked for " +
                            (lone.parent_path() / "libtallyhawk_engine.so").string()),
              std::string::npos)
        << once.err;
}

}  // namespace
