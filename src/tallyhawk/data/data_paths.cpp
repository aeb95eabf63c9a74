/*
 * Finds the directories that hold Claude Code usage logs. Candidate texts come from the caller's
 * list alone when it is non-empty. Otherwise they are the CLAUDE_CONFIG_DIR entries, the two
 * standard home paths and the WSL homes, which a process-wide detector finds at most once. Each
 * candidate has "~" expanded against the environment's home, is made absolute with existing links
 * resolved, and is kept once if it is a directory. When none survives, the same candidate list
 * feeds a message naming every place searched.
 */
#include "tallyhawk/data/data_paths.h"

#include <cstdlib>
#include <set>

#include "tallyhawk/utils/logging.h"
#include "tallyhawk/utils/paths.h"
#include "tallyhawk/utils/text.h"
#include "tallyhawk/utils/wsl.h"

namespace tallyhawk::data {

namespace fs = std::filesystem;

namespace {

// Splits the comma-separated value into trimmed pieces, skips empty ones and appends "projects" to
// each: " /a/b , ,c" yields "/a/b/projects" and "c/projects". When no comma is left, find returns
// npos and min clamps it to the size, so the last piece runs to the end. start then becomes size +
// 1, which ends the loop.
std::vector<std::string> config_dir_candidates(const std::optional<std::string>& value) {
    std::vector<std::string> out;
    if (!value) {
        return out;
    }
    std::size_t start = 0;
    // Looping while start equals the size still visits the empty piece after a trailing comma,
    // which the empty check then drops.
    while (start <= value->size()) {
        const std::size_t comma = std::min(value->find(',', start), value->size());
        const std::string_view piece =
            utils::trim(std::string_view(*value).substr(start, comma - start));
        if (!piece.empty()) {
            out.push_back((fs::path(piece) / "projects").string());
        }
        start = comma + 1;
    }
    return out;
}

// Absolute, with every symbolic link that exists resolved; a missing path stays absolute.
fs::path resolve(const fs::path& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    // If even the absolute form cannot be built, the path is returned exactly as given.
    if (error) {
        return path;
    }
    // weakly_canonical resolves the existing leading part and keeps the rest; if it fails, the
    // lexically normalised absolute path still gives a comparable spelling.
    const fs::path resolved = fs::weakly_canonical(absolute, error);
    return error ? absolute.lexically_normal() : resolved;
}

}  // namespace

WSLDetector& WSLDetector::instance() {
    static WSLDetector detector;
    return detector;
}

std::vector<std::string> WSLDetector::data_paths() {
    // Concurrent first callers wait for a single detection; every later call returns a copy of the
    // cached list without listing distributions again.
    std::call_once(m_once, [this] { m_paths = detect(); });
    return m_paths;
}

std::vector<std::string> WSLDetector::detect() {
    std::string error;
    // A failed listing yields no WSL candidates; the reason is logged only on Windows.
    const auto output = utils::run_wsl_list(error);
    if (!output) {
#if defined(_WIN32)
        utils::logger("tallyhawk.data.data_paths").debug("WSL detection unavailable: " + error);
#endif
        return {};
    }
    std::vector<std::string> paths;
    std::set<std::string> kept;
    for (const std::string& distribution : utils::decode_distro_list(*output)) {
        for (const fs::path& home : utils::wsl_user_homes(distribution)) {
            const fs::path candidate = home / ".claude" / "projects";
            std::error_code ignored;
            // Only existing directories are kept, and a home reached twice adds its path once, in
            // first-seen order.
            if (fs::is_directory(candidate, ignored) && kept.insert(candidate.string()).second) {
                paths.push_back(candidate.string());
            }
        }
    }
    return paths;
}

DiscoveryEnvironment DiscoveryEnvironment::current() {
    DiscoveryEnvironment env;
    env.home = utils::home_dir();
    if (const char* value = std::getenv("CLAUDE_CONFIG_DIR")) {
        env.claude_config_dir = value;
    }
    // The lambda defers detection until candidates are built, so creating an environment runs no
    // WSL listing.
    env.wsl_paths = [] { return WSLDetector::instance().data_paths(); };
    return env;
}

std::vector<std::string> get_standard_claude_paths() {
    return {"~/.claude/projects", "~/.config/claude/projects"};
}

std::vector<std::string> candidate_claude_paths(
    const std::optional<std::vector<std::string>>& data_paths, const DiscoveryEnvironment& env) {
    // A non-empty explicit list replaces every default candidate; an empty list counts as none
    // given.
    if (data_paths && !data_paths->empty()) {
        return *data_paths;
    }
    std::vector<std::string> candidates = config_dir_candidates(env.claude_config_dir);
    for (std::string& standard : get_standard_claude_paths()) {
        candidates.push_back(std::move(standard));
    }
    if (env.wsl_paths) {
        for (std::string& wsl : env.wsl_paths()) {
            candidates.push_back(std::move(wsl));
        }
    }
    return candidates;
}

std::vector<fs::path> discover_claude_data_paths(
    const std::optional<std::vector<std::string>>& data_paths, const DiscoveryEnvironment& env) {
    std::vector<fs::path> found;
    std::set<fs::path> seen;
    for (const std::string& candidate : candidate_claude_paths(data_paths, env)) {
        const fs::path resolved = resolve(utils::expand_user(candidate, env.home));
        // Deduplication is by resolved path, so a link and its target count once, at the position
        // of the first candidate; a missing path also takes its slot in the set.
        if (!seen.insert(resolved).second) {
            continue;
        }
        std::error_code error;
        // An error while checking counts as not a directory.
        if (fs::is_directory(resolved, error)) {
            found.push_back(resolved);
        }
    }
    return found;
}

std::string no_data_diagnostic(const std::vector<std::string>& candidates, const fs::path& home) {
    std::string message = "No Claude data directory found.\n\nSearched:\n";
    for (const std::string& candidate : candidates) {
        message += "  - " + utils::expand_user(candidate, home).string() + "\n";
    }
    message +=
        "\nMake sure you have used Claude Code at least once so it has written usage logs "
        "(JSONL), then run tallyhawk again.";
    return message;
}

FoundDataPaths find_data_paths(const std::vector<std::string>& requested,
                               const DiscoveryEnvironment& env) {
    // An empty request becomes nullopt so the default places are searched.
    const std::optional<std::vector<std::string>> given =
        requested.empty() ? std::nullopt : std::optional(requested);
    FoundDataPaths found;
    for (const auto& path : discover_claude_data_paths(given, env)) {
        found.paths.push_back(path.string());
    }
    if (found.paths.empty()) {
        // The candidates are built again for the message; with the process detector the WSL part
        // comes from its cache.
        found.diagnostic = no_data_diagnostic(candidate_claude_paths(given, env), env.home);
    }
    return found;
}

}  // namespace tallyhawk::data
