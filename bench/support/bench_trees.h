#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace tallyhawk::bench {

// Where generated trees live: $TALLYHAWK_BENCH_DIR when set, else "tallyhawk-bench" in the
// system's temporary directory.
std::filesystem::path bench_root();

struct TreeSpec {
    std::uint64_t megabytes = 300;
    int days = 30;
    std::uint64_t seed = 1;
    bool single_file = false;
};

struct BenchTree {
    std::filesystem::path path;
    std::int64_t now = 0;  // epoch seconds the tree was generated against
    std::uint64_t bytes = 0;
    std::vector<std::filesystem::path> files;  // every .jsonl file, in walk order
};

// The tree for `tree_spec` below bench_root(), generated on first use and reused afterwards (a
// tree is only ever used whole: it is written under a temporary name and renamed when done).
BenchTree ensure_tree(const TreeSpec& tree_spec);

// A directory holding one file with a single user line of about `line_bytes` bytes.
BenchTree ensure_huge_line_tree(std::uint64_t line_bytes);

// Forgets the highest resident set size seen so far (Linux: /proc/self/clear_refs), after
// handing freed heap back to the system, so the next peak_rss_bytes() covers only what
// follows. Returns false when the peak cannot be reset.
bool reset_peak_rss();

// The highest resident set size of this process since the start or the last reset.
std::uint64_t peak_rss_bytes();

// The memory budget of the targets: 64 MB plus 300 bytes per entry.
inline double rss_budget_mb(std::uint64_t entries) {
    return 64.0 + 300.0 * static_cast<double>(entries) / (1024.0 * 1024.0);
}

}  // namespace tallyhawk::bench
