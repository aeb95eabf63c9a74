#pragma once

#include <chrono>
#include <filesystem>
#include <stdexcept>

namespace tallyhawk::utils {

// Another holder kept the lock for longer than a caller would wait.
class FileLockBusy : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// An exclusive advisory lock on the file `path` (created with mode 0600, and its missing
// directories with 0700, when absent), held from construction until destruction. Stores
// that several processes read, merge and rewrite take it around the whole update, so no
// update overwrites another's. The constructor waits until the lock is granted and throws
// std::system_error when the lock file cannot be opened or locked. Every holder must use
// the same lock file; readers that only read the store need no lock.
class FileLock {
  public:
    explicit FileLock(const std::filesystem::path& path);
    // As above, but waits at most `wait`; throws FileLockBusy when another holder keeps the
    // lock that long (a hung process must not stop every later writer for ever).
    FileLock(const std::filesystem::path& path, std::chrono::milliseconds wait);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    int m_fd;
};

}  // namespace tallyhawk::utils
