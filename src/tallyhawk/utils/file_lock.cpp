/*
 * Holds an exclusive, whole-file advisory lock through an open descriptor. The constructors create
 * the parent directories, open or create the lock file and lock it, and the destructor closes the
 * descriptor, which is what releases the lock. The POSIX build uses flock and the Windows build
 * LockFileEx, both behind the same four helpers. The timed constructor polls with non-blocking
 * attempts instead of blocking, so it can give up.
 */
#include "tallyhawk/utils/file_lock.h"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "tallyhawk/utils/atomic_file.h"

#if defined(_WIN32)
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <sys/file.h>
#include <unistd.h>
#endif

namespace tallyhawk::utils {

namespace {

// Turns an error number into std::system_error whose message names both the action and the path.
[[noreturn]] void fail(int error, const std::string& what, const std::filesystem::path& path) {
    throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

#if defined(_WIN32)

int open_lock_file(const std::filesystem::path& path) {
    int fd = -1;
    // _SH_DENYNO lets every other process open the same file, which it must do to wait on the
    // lock; _O_NOINHERIT keeps child processes from holding the handle.
    _wsopen_s(&fd, path.c_str(), _O_RDWR | _O_CREAT | _O_BINARY | _O_NOINHERIT, _SH_DENYNO,
              _S_IREAD | _S_IWRITE);
    return fd;
}
bool lock_exclusive(int fd) {
    // A zeroed OVERLAPPED starts the range at offset 0, and MAXDWORD twice makes the length the
    // largest possible, so the lock covers the whole file however large it grows.
    OVERLAPPED whole{};
    return ::LockFileEx(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), LOCKFILE_EXCLUSIVE_LOCK, 0,
                        MAXDWORD, MAXDWORD, &whole) != 0;
}
// 1: locked, 0: held by another, -1: failed.
int try_lock_exclusive(int fd) {
    OVERLAPPED whole{};
    if (::LockFileEx(reinterpret_cast<HANDLE>(_get_osfhandle(fd)),
                     LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                     &whole) != 0) {
        return 1;
    }
    // Under LOCKFILE_FAIL_IMMEDIATELY, ERROR_LOCK_VIOLATION reports a range held by someone else;
    // any other error is a real failure.
    return ::GetLastError() == ERROR_LOCK_VIOLATION ? 0 : -1;
}
void close_lock_file(int fd) {
    _close(fd);  // closing the handle releases the lock
}

#else

int open_lock_file(const std::filesystem::path& path) {
    // O_NOFOLLOW refuses a symbolic link as the last path component. O_CLOEXEC keeps the
    // descriptor out of executed programs, since an flock lock stays held while any duplicate of
    // its open file description is open.
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}
bool lock_exclusive(int fd) {
    // A signal arriving while flock waits returns EINTR, and the call is retried so that only real
    // errors end the wait.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}
// 1: locked, 0: held by another, -1: failed.
int try_lock_exclusive(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Under LOCK_NB, EWOULDBLOCK means another open file description holds the lock.
        if (errno == EWOULDBLOCK) {
            return 0;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
    return 1;
}
void close_lock_file(int fd) {
    ::close(fd);  // closing the descriptor releases the lock
}

#endif

}  // namespace

FileLock::FileLock(const std::filesystem::path& path) {
    if (path.has_parent_path()) {
        create_private_directories(path.parent_path());
    }
    m_fd = open_lock_file(path);
    if (m_fd < 0) {
        fail(errno, "cannot open lock file", path);
    }
    // This blocks until the lock is granted. On failure the descriptor is closed here, because a
    // constructor that throws never runs the destructor.
    if (!lock_exclusive(m_fd)) {
        // errno is saved first because close_lock_file may change it.
        const int error = errno;
        close_lock_file(m_fd);
        fail(error, "cannot lock", path);
    }
}

FileLock::FileLock(const std::filesystem::path& path, std::chrono::milliseconds wait) {
    if (path.has_parent_path()) {
        create_private_directories(path.parent_path());
    }
    m_fd = open_lock_file(path);
    if (m_fd < 0) {
        fail(errno, "cannot open lock file", path);
    }
    // steady_clock keeps the deadline unaffected by wall-clock changes. At least one attempt
    // always runs: with a wait of zero, a busy lock throws FileLockBusy after the first try.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const int locked = try_lock_exclusive(m_fd);
        if (locked == 1) {
            return;
        }
        const int error = errno;
        if (locked < 0 || std::chrono::steady_clock::now() >= deadline) {
            close_lock_file(m_fd);
            if (locked < 0) {
                fail(error, "cannot lock", path);
            }
            throw FileLockBusy("another process holds the lock " + path.string());
        }
        // Example: with a wait of 100 ms the lock is tried about six times, 20 ms apart, before
        // FileLockBusy is thrown.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// m_fd is an open, locked descriptor here, since the constructors throw otherwise and copying is
// deleted, so each lock is closed exactly once.
FileLock::~FileLock() {
    close_lock_file(m_fd);
}

}  // namespace tallyhawk::utils
