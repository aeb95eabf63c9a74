#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>

namespace tallyhawk::utils {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Opens `path` for binary reading, only when it is a regular file. Logs and stored files lie
// in directories other programs and users may write to: a FIFO put in their place must not
// hang the run, and a device (a link to /dev/zero) must not be read for ever. The file is
// opened without blocking and checked on the open descriptor, so nothing swapped in between
// a check and the open gets through. Throws std::system_error when the file cannot be opened
// or is not a regular file.
FilePtr open_regular_file(const std::filesystem::path& path);

}  // namespace tallyhawk::utils
