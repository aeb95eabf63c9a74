/*
 * Checks the process and environment helpers. run_command runs an argument vector and returns its
 * exit status and standard output, or no value when the program cannot be run. system_environment
 * reads variables and files, and trim strips white space from both ends.
 */
#include "tallyhawk/utils/environment.h"
#include "tallyhawk/utils/text.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace tallyhawk::utils {
namespace {

TEST(RunCommand, CapturesStandardOutputAndStatusOnly) {
    const auto result = run_command({"sh", "-c", "echo out; echo err >&2; exit 3"});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->exit_status, 3);
    // Only "out\n" is expected, so text written to standard error is not part of the output.
    EXPECT_EQ(result->output, "out\n");
}

TEST(RunCommand, ArgumentsAreNotInterpretedByAShell) {
    const auto result = run_command({"printf", "%s|", "a b", "$HOME;", "*"});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->exit_status, 0);
    // printf reuses its format for each remaining argument. The blank, "$HOME", ";" and "*" come
    // through untouched because no shell expands them.
    EXPECT_EQ(result->output, "a b|$HOME;|*|");
}

TEST(RunCommand, MissingProgramIsAbsent) {
    EXPECT_FALSE(run_command({"tallyhawk-no-such-program-here"}).has_value());
    // An empty argument vector gets no value, just as a program that does not exist.
    EXPECT_FALSE(run_command({}).has_value());
}

TEST(SystemEnvironment, ReadsVariablesAndFiles) {
    tallyhawk::testing::ScopedEnv variable("TALLYHAWK_TEST_VARIABLE", std::string("value"));
    tallyhawk::testing::TempDir dir;
    const auto file = dir.write("zone", "Europe/Warsaw\n");
    const Environment& env = system_environment();
    EXPECT_EQ(env.get("TALLYHAWK_TEST_VARIABLE"), "value");
    EXPECT_EQ(env.get("TALLYHAWK_TEST_UNSET_VARIABLE"), std::nullopt);
    EXPECT_TRUE(env.file_exists(file));
    EXPECT_EQ(env.read_file(file), "Europe/Warsaw\n");
    EXPECT_FALSE(env.file_exists(dir.path() / "missing"));
    EXPECT_EQ(env.read_file(dir.path() / "missing"), std::nullopt);
}

TEST(Trim, RemovesSurroundingWhiteSpace) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  a b \n", "a b"},         {"\t\r\n", ""}, {"", ""}, {"x", "x"},
        {" \t\r\n\f\vx y\r", "x y"}, {" \t ", ""}};
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(trim(text), expected) << text;
    }
}

}  // namespace
}  // namespace tallyhawk::utils
