#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace tallyhawk::utils {

// How far a read of many files has come: files and bytes done of the total.
struct Progress {
    std::size_t files_done = 0;
    std::size_t files_total = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;

    bool complete() const { return files_done >= files_total && bytes_done >= bytes_total; }
    bool operator==(const Progress&) const = default;
};

// Told of the progress now and then (once per file or range of a file, never per line), on
// the thread that does the reading. Empty: nobody asks.
using ProgressFunction = std::function<void(const Progress&)>;

}  // namespace tallyhawk::utils
