#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tallyhawk::data {

// Tells whether anything may have changed below a set of directories since it was last
// asked, so that a dashboard with nothing new does not stat every log file every few seconds.
// It errs one way only: "yes" when unsure. On systems without a change queue (only Linux
// has one here), on file systems whose files can change elsewhere (network and user-space
// ones: the queue sees only this machine's writes), before the first directory is watched,
// after a directory could not be watched, after the queue overflowed, and at least once every
// `recheck` it answers yes.
class ChangeWatcher {
  public:
    explicit ChangeWatcher(std::chrono::steady_clock::duration recheck = std::chrono::minutes{10});
    ~ChangeWatcher();
    ChangeWatcher(const ChangeWatcher&) = delete;
    ChangeWatcher& operator=(const ChangeWatcher&) = delete;

    // Watches these directories too (a walk of the logs lists them). Changes to a directory
    // that is watched for the first time were not seen between its listing and now, so the
    // next question answers yes.
    void watch(const std::vector<std::filesystem::path>& directories);

    // What changed since the last call. Reading files does not count; writing, creating,
    // removing, renaming them or changing their times does.
    struct Changes {
        bool anything = true;  // false: nothing changed
        // When only files already there were written to (or had their times changed): those
        // files. Empty when anything else may have changed.
        std::vector<std::filesystem::path> written;
    };
    Changes changes();
    // Whether anything changed since the last call.
    bool changed() { return changes().anything; }

  private:
    void drain();
    void note(int watch, std::uint32_t mask, const char* name);
    void forget(int watch);

    int m_queue = -1;
    bool m_dirty = true;
    bool m_remote = false;  // a watched directory lies on a file system changed elsewhere too
    std::unordered_set<std::string> m_written;  // while only files were written to
    std::chrono::steady_clock::duration m_recheck;
    std::chrono::steady_clock::time_point m_last_yes;
    std::unordered_map<int, std::vector<std::string>> m_paths;  // by watch (links: several)
    std::unordered_set<std::string> m_watched;
};

// Whether a file system of this type (Linux's statfs f_type) can have its files changed
// where this machine's change queue does not see it: network and user-space file systems.
bool changes_elsewhere(std::uint64_t file_system_type);

}  // namespace tallyhawk::data
