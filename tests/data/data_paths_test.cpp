/*
 * Checks how Claude data directories are proposed and found. It covers the candidate list built
 * from an injected home, a comma-separated config-dir variable and a WSL path source, and the
 * discovery step that keeps only existing directories. It also covers the diagnostic text printed
 * when none is found and the environment read from the real process. Every test except the last
 * builds its DiscoveryEnvironment through the environment helper, so results do not depend on the
 * machine's own home or variables; the last sets the real variable only for its own scope.
 */
#include "tallyhawk/data/data_paths.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace tallyhawk::data {
namespace {

namespace fs = std::filesystem;

// Builds an environment from fixed values so that candidate lists can be predicted exactly; wsl
// defaults to no WSL paths.
DiscoveryEnvironment environment(const fs::path& home, std::optional<std::string> config_dir,
                                 std::vector<std::string> wsl = {}) {
    DiscoveryEnvironment env;
    env.home = home;
    env.claude_config_dir = std::move(config_dir);
    // The lambda captures its own copy of the list, so the environment stays usable after the
    // argument is gone, and every call returns the same list.
    env.wsl_paths = [wsl] { return wsl; };
    return env;
}

// The first case shows that spaces are trimmed, empty items dropped and a trailing slash removed,
// and that each config dir gains /projects, ahead of the two home defaults and the WSL path. An
// empty variable contributes nothing. A non-empty given list replaces all other candidates, while
// an empty given list counts as no list at all.
TEST(DataPaths, CandidatesInOrderOfPrecedence) {
    struct Case {
        std::optional<std::string> config_dir;
        std::optional<std::vector<std::string>> given;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {" /a/cfg, ,/b/cfg/",
         std::nullopt,
         {"/a/cfg/projects", "/b/cfg/projects", "~/.claude/projects", "~/.config/claude/projects",
          "\\\\wsl$\\Ubuntu\\home\\u\\.claude\\projects"}},
        {"",
         std::nullopt,
         {"~/.claude/projects", "~/.config/claude/projects",
          "\\\\wsl$\\Ubuntu\\home\\u\\.claude\\projects"}},
        {"/a/cfg", std::vector<std::string>{"~/logs", "/x"}, {"~/logs", "/x"}},
        {"/a/cfg",
         std::vector<std::string>{},
         {"/a/cfg/projects", "~/.claude/projects", "~/.config/claude/projects",
          "\\\\wsl$\\Ubuntu\\home\\u\\.claude\\projects"}},
    };
    for (const Case& c : cases) {
        const auto env =
            environment("/home/u", c.config_dir, {"\\\\wsl$\\Ubuntu\\home\\u\\.claude\\projects"});
        // The streamed text names the failing case, and an unset variable prints as (unset).
        EXPECT_EQ(candidate_claude_paths(c.given, env), c.expected)
            << c.config_dir.value_or("(unset)");
    }
}

// The home holds .claude/projects, a link from .config/claude/projects to it, cfg/projects, a
// plain file at file/projects, and no missing directory. The expected result is cfg first (it
// comes from the variable), then .claude once, although the link reaches it a second time.
TEST(DataPaths, DiscoveryKeepsExistingDirectoriesOnce) {
    const testing::TempDir home;
    fs::create_directories(home.path() / ".claude" / "projects");
    fs::create_directories(home.path() / ".config" / "claude");
    fs::create_directory_symlink(home.path() / ".claude" / "projects",
                                 home.path() / ".config" / "claude" / "projects");
    fs::create_directories(home.path() / "cfg" / "projects");
    home.write("file/projects", "not a directory");
    const auto env =
        environment(home.path(), home.path().string() + "/file," + home.path().string() + "/cfg," +
                                     home.path().string() + "/missing");
    const auto found = discover_claude_data_paths(std::nullopt, env);
    // Discovery returns resolved paths, so the expected ones are built from the canonical home.
    const fs::path real = fs::canonical(home.path());
    EXPECT_EQ(found,
              (std::vector<fs::path>{real / "cfg" / "projects", real / ".claude" / "projects"}));

    // Given directories replace every other candidate; "~" is the injected home.
    EXPECT_EQ(
        discover_claude_data_paths(std::vector<std::string>{"~/.config/claude/projects"}, env),
        std::vector<fs::path>{real / ".claude" / "projects"});
    // A given path that does not exist gives an empty result; it does not fall back to the
    // defaults.
    EXPECT_TRUE(discover_claude_data_paths(std::vector<std::string>{"~/nothing"}, env).empty());
}

TEST(DataPaths, DiagnosticListsTheCandidatesSearched) {
    const std::vector<std::string> candidates{"~/.claude/projects", "/opt/claude/projects"};
    // The expected text shows that ~ is expanded with the passed home only in the listing,
    // absolute paths appear as given, and each candidate is listed in its input order.
    EXPECT_EQ(no_data_diagnostic(candidates, "/home/u"),
              "No Claude data directory found.\n"
              "\n"
              "Searched:\n"
              "  - /home/u/.claude/projects\n"
              "  - /opt/claude/projects\n"
              "\n"
              "Make sure you have used Claude Code at least once so it has written usage logs "
              "(JSONL), then run tallyhawk again.");
}

TEST(DataPaths, CurrentEnvironmentReadsTheVariable) {
    // ScopedEnv sets the variable only for this test's scope.
    const testing::ScopedEnv variable("CLAUDE_CONFIG_DIR", "/x/cfg");
    const DiscoveryEnvironment env = DiscoveryEnvironment::current();
    EXPECT_EQ(env.claude_config_dir, "/x/cfg");
    EXPECT_EQ(candidate_claude_paths(std::nullopt, env).front(), "/x/cfg/projects");
#if !defined(_WIN32)
    // Outside Windows the detector is expected to report no WSL paths.
    EXPECT_TRUE(WSLDetector::instance().data_paths().empty());  // no command outside Windows
#endif
}

}  // namespace
}  // namespace tallyhawk::data
