/*
 * Generates benchmark log trees under bench_root() once and describes them on later runs, and
 * measures the process's peak resident memory. ensure_tree and ensure_huge_line_tree both go
 * through ensure. It writes into a .partial directory, adds the stamp file last and renames the
 * directory into place, then calls describe, which reads now back from the stamp and lists the
 * .jsonl files with their sizes. A directory counts as finished only when it holds the stamp.
 */
#include "support/bench_trees.h"

#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/log_generator.h"

namespace tallyhawk::bench {
namespace {

namespace fs = std::filesystem;

// Written into a finished tree: the generation summary, "now" first. Not a .jsonl file, so
// readers ignore it.
constexpr const char* STAMP_NAME = "generated.txt";

// {300, 30, 1, false} gives tree-300mb-30d-seed1 and {1024, 30, 1, true} gives
// tree-1024mb-30d-seed1-single, so each spec gets its own directory.
std::string tree_key(const TreeSpec& tree_spec) {
    return "tree-" + std::to_string(tree_spec.megabytes) + "mb-" + std::to_string(tree_spec.days) +
           "d-seed" + std::to_string(tree_spec.seed) + (tree_spec.single_file ? "-single" : "");
}

void write_stamp(const fs::path& dir, const GeneratedTree& tree) {
    std::ofstream out(dir / STAMP_NAME);
    out << "now " << tree.now << "\nbytes " << tree.bytes << "\nfiles " << tree.files << "\nlines "
        << tree.lines << "\nusage_lines " << tree.usage_lines << "\nresponses " << tree.responses
        << "\n";
    if (!out) {
        throw std::runtime_error("cannot write " + (dir / STAMP_NAME).string());
    }
}

// Only the first pair is read back. It must be the key now followed by an integer, or the tree is
// rejected.
std::int64_t read_stamp_now(const fs::path& dir) {
    std::ifstream in(dir / STAMP_NAME);
    std::string key;
    std::int64_t now = 0;
    if (!(in >> key >> now) || key != "now") {
        throw std::runtime_error("unreadable tree stamp in " + dir.string());
    }
    return now;
}

BenchTree describe(const fs::path& dir) {
    BenchTree tree;
    tree.path = dir;
    tree.now = read_stamp_now(dir);
    // The walk order of recursive_directory_iterator is unspecified. bytes sums only the .jsonl
    // files, so the stamp is left out.
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file() && entry.path().extension() == ".jsonl") {
            tree.files.push_back(entry.path());
            tree.bytes += entry.file_size();
        }
    }
    return tree;
}

// Runs `generate` into a fresh temporary directory and renames it to `dir` when done.
template <typename Generate>
BenchTree ensure(const fs::path& dir, Generate generate) {
    // A stale .partial left by an interrupted run is removed first. A directory at dir without a
    // stamp is removed before the rename, because rename cannot replace a non-empty directory.
    if (!fs::exists(dir / STAMP_NAME)) {
        const fs::path partial = dir.string() + ".partial";
        fs::remove_all(partial);
        fs::create_directories(partial);
        write_stamp(partial, generate(partial));
        fs::remove_all(dir);
        fs::rename(partial, dir);
    }
    return describe(dir);
}

std::int64_t current_epoch_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

fs::path bench_root() {
    if (const char* dir = std::getenv("TALLYHAWK_BENCH_DIR"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    return fs::temp_directory_path() / "tallyhawk-bench";
}

BenchTree ensure_tree(const TreeSpec& tree_spec) {
    return ensure(bench_root() / tree_key(tree_spec), [&](const fs::path& dir) {
        GeneratorOptions options;
        options.output_dir = dir;
        // megabytes << 20 converts to bytes: 300 becomes 314572800.
        options.total_bytes = tree_spec.megabytes << 20;
        options.days_back = tree_spec.days;
        options.seed = tree_spec.seed;
        options.single_file = tree_spec.single_file;
        return generate_log_tree(options);
    });
}

BenchTree ensure_huge_line_tree(std::uint64_t line_bytes) {
    const fs::path dir = bench_root() / ("huge-line-" + std::to_string(line_bytes));
    return ensure(dir, [&](const fs::path& partial) {
        GeneratedTree tree;
        tree.now = current_epoch_seconds();
        write_huge_line_file(partial / "-home-dev-code-huge-line" / "session.jsonl", line_bytes,
                             tree.now);
        return tree;
    });
}

// Writing 5 to /proc/self/clear_refs resets the kernel's peak resident set size. malloc_trim(0)
// first lowers the current size, so the next peak starts from it. Returns the stream state after
// the flush.
bool reset_peak_rss() {
    ::malloc_trim(0);
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

std::uint64_t peak_rss_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            std::istringstream fields(line.substr(6));
            std::uint64_t kilobytes = 0;
            fields >> kilobytes;
            return kilobytes * 1024;
        }
    }
    // Used when no VmHWM line is found. ru_maxrss is counted in kilobytes on Linux.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

}  // namespace tallyhawk::bench
