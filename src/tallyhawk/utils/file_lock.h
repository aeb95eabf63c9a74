#pragma once

#include <filesystem>

namespace tallyhawk::utils {

// An exclusive advisory lock on the file `path` (created with mode 0600, and its missing
// directories with 0700, when absent), held from construction until destruction. Stores
// that several processes read, merge and rewrite take it around the whole update, so no
// update overwrites another's. The constructor waits until the lock is granted and throws
// std::system_error when the lock file cannot be opened or locked. Every holder must use
// the same lock file; readers that only read the store need no lock.
class FileLock {
  public:
    explicit FileLock(const std::filesystem::path& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    int m_fd;
};

}  // namespace tallyhawk::utils
