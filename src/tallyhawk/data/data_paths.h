#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tallyhawk::data {

// The Claude Code data directories inside WSL distributions (Windows only), detected once per
// process on first use.
class WSLDetector {
  public:
    static WSLDetector& instance();

    // A copy of the cached candidate texts "<root>\<distribution>\home\<user>\.claude\projects".
    std::vector<std::string> data_paths();

  private:
    WSLDetector() = default;
    static std::vector<std::string> detect();

    std::once_flag m_once;
    std::vector<std::string> m_paths;
};

// What discovery looks at besides the file system, so tests can replace it.
struct DiscoveryEnvironment {
    std::filesystem::path home;
    std::optional<std::string> claude_config_dir;         // CLAUDE_CONFIG_DIR
    std::function<std::vector<std::string>()> wsl_paths;  // WSL candidates

    // The user's home, the process environment and the process's WSL detector.
    static DiscoveryEnvironment current();
};

// "~/.claude/projects" and "~/.config/claude/projects".
std::vector<std::string> get_standard_claude_paths();

// The candidate texts in order: the given directories alone when there are any; otherwise
// the CLAUDE_CONFIG_DIR entries (each + "/projects"), the standard ones, the WSL ones.
std::vector<std::string> candidate_claude_paths(
    const std::optional<std::vector<std::string>>& data_paths, const DiscoveryEnvironment& env);

// The candidates that exist as directories: absolute, "~" expanded, symbolic links resolved,
// each directory once at the position of its first candidate.
std::vector<std::filesystem::path> discover_claude_data_paths(
    const std::optional<std::vector<std::string>>& data_paths = std::nullopt,
    const DiscoveryEnvironment& env = DiscoveryEnvironment::current());

// The message shown when no data directory was found, listing the candidates searched.
std::string no_data_diagnostic(const std::vector<std::string>& candidates,
                               const std::filesystem::path& home);

// What a run mode reads: the directories found for the --data-paths given (empty: the
// standard places), as texts; none found, the diagnostic to show instead.
struct FoundDataPaths {
    std::vector<std::string> paths;
    std::string diagnostic;  // empty when paths is not
};
FoundDataPaths find_data_paths(const std::vector<std::string>& requested,
                               const DiscoveryEnvironment& env = DiscoveryEnvironment::current());

}  // namespace tallyhawk::data
