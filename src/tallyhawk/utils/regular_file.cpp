/*
 * Opens a file for reading only once it is shown to be a regular file, and throws
 * std::system_error naming the path otherwise. On POSIX the file is opened first, its type is
 * checked with fstat on that descriptor, and the descriptor is then wrapped in a FILE. On Windows
 * the type is checked by path before opening.
 */
#include "tallyhawk/utils/regular_file.h"

#include <cerrno>
#include <string>
#include <system_error>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tallyhawk::utils {

namespace {

[[noreturn]] void fail(int code, const std::string& what, const std::filesystem::path& path) {
    // A code of 0 becomes EIO, so the thrown error always carries a real code.
    throw std::system_error(code != 0 ? code : EIO, std::generic_category(),
                            what + " '" + path.string() + "'");
}

#if defined(_WIN32)
// Windows has no FIFOs in the file system; devices are refused by their type.
FilePtr open_checked(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        fail(error ? error.value() : EINVAL, "not a regular file", path);
    }
    FilePtr file(_wfopen(path.c_str(), L"rb"));
    if (!file) {
        fail(errno, "cannot open", path);
    }
    return file;
}
#else
FilePtr open_checked(const std::filesystem::path& path) {
    // O_NONBLOCK keeps open from waiting on a FIFO that has no writer. O_NOCTTY keeps a terminal
    // from becoming the controlling terminal.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        fail(errno, "cannot open", path);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // errno is saved before close, which may change it.
        const int code = errno;
        ::close(fd);
        fail(code, "cannot inspect", path);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        fail(EINVAL, "not a regular file", path);
    }
    // Regular files ignore the flag; it is cleared so that it means nothing later either.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Once fdopen succeeds, the FILE owns the descriptor; only its failure leaves the descriptor
    // to close here.
    FilePtr file(::fdopen(fd, "rb"));
    if (!file) {
        const int code = errno;
        ::close(fd);
        fail(code, "cannot open", path);
    }
    return file;
}
#endif

}  // namespace

FilePtr open_regular_file(const std::filesystem::path& path) {
    // Cleared so that a failing call which leaves errno untouched is reported as EIO rather than a
    // stale code.
    errno = 0;
    return open_checked(path);
}

}  // namespace tallyhawk::utils
