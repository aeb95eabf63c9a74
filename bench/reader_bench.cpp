// The log reader on generated trees, beside two baselines on the same files: reading the
// bytes only, and parsing every line with simdjson (one thread). Run each benchmark in its
// own process (--benchmark_filter) for a clean peak RSS; see bench/README.md.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "main/bench_main.h"
#include "support/bench_trees.h"
#include "tallyhawk/data/reader.h"
#include "tallyhawk/utils/instant.h"

namespace {

namespace fs = std::filesystem;
using tallyhawk::bench::BenchTree;

// Size of each read in the byte baseline and room of the first parse buffer: 1 MiB (1 << 20
// bytes).
constexpr std::size_t CHUNK = 1 << 20;

// Index into TREES: the benchmark argument.
const tallyhawk::bench::TreeSpec TREES[] = {
    {300, 30, 1, false},   // 0: about 300 MB, 30 days
    {1024, 30, 1, false},  // 1: about 1 GB, 30 days
    {1024, 30, 1, true},   // 2: one file of about 1 GB
};
// 20 << 20 is 20 MiB. BM_LoadHugeLine accepts a run only when the longest content string reaches
// nine tenths of it, 18 MiB.
constexpr std::uint64_t HUGE_LINE_BYTES = 20 << 20;

// Generates or finds a tree only when a benchmark first asks for it, so a filtered run builds only
// the trees it needs. cache.at throws std::out_of_range for an index outside TREES before TREES is
// indexed, and the static vector keeps each BenchTree for the life of the process.
const BenchTree& tree_for(std::int64_t index) {
    static std::vector<std::unique_ptr<BenchTree>> cache(std::size(TREES));
    auto& slot = cache.at(static_cast<std::size_t>(index));
    if (!slot) {
        slot = std::make_unique<BenchTree>(tallyhawk::bench::ensure_tree(TREES[index]));
    }
    return *slot;
}

// Built on the first call and kept by the function-local static, like the entries of tree_for.
const BenchTree& huge_line_tree() {
    static const BenchTree tree = tallyhawk::bench::ensure_huge_line_tree(HUGE_LINE_BYTES);
    return tree;
}

// Owns one read-only descriptor. Copying is deleted because the destructor closes the descriptor,
// so a copy would close it twice. O_CLOEXEC keeps it out of child processes.
class File {
  public:
    explicit File(const fs::path& path) : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (m_fd < 0) {
            throw std::runtime_error("cannot open " + path.string());
        }
    }
    ~File() { ::close(m_fd); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Reads up to `size` bytes; 0 at the end.
    std::size_t read(char* data, std::size_t size) {
        // A short read is returned as it is, and callers loop until 0. An error throws instead, so
        // read_bytes and parse_file never see a negative count.
        const ssize_t got = ::read(m_fd, data, size);
        if (got < 0) {
            throw std::runtime_error("read failed");
        }
        return static_cast<std::size_t>(got);
    }

  private:
    int m_fd;
};

// Baseline 1: the bytes of every file into one reused buffer.
std::uint64_t read_bytes(const BenchTree& tree, std::vector<char>& buffer) {
    // Counts the bytes actually read, and BM_ReadBytes reports this total rather than tree.bytes.
    std::uint64_t total = 0;
    for (const auto& path : tree.files) {
        File file(path);
        // The condition declares got and ends the loop when read returns 0 at end of file.
        while (const std::size_t got = file.read(buffer.data(), buffer.size())) {
            total += got;
        }
    }
    return total;
}

// Baseline 2: every non-empty line of every file parsed with simdjson's DOM parser (a full
// parse of each line) and nothing else. Lines are cut from a reused buffer that grows only
// for a line longer than it; the padding simdjson reads past a line's end stays in bounds.
struct ParseCounts {
    std::uint64_t lines = 0;
    std::uint64_t errors = 0;
};

// Each line is parsed in place with realloc set to false, so simdjson reads up to SIMDJSON_PADDING
// bytes past line_end, and parse_file keeps those bytes inside the buffer. Empty lines, such as
// two adjacent newlines, are neither counted nor parsed. When no newline is left, the rest up to
// end is treated as one line.
void parse_lines_in(const char* begin, const char* end, simdjson::dom::parser& parser,
                    ParseCounts& counts) {
    while (begin < end) {
        const char* newline = static_cast<const char*>(std::memchr(begin, '\n', end - begin));
        const char* line_end = newline != nullptr ? newline : end;
        if (line_end > begin) {
            ++counts.lines;
            auto result = parser.parse(begin, static_cast<std::size_t>(line_end - begin), false);
            counts.errors += result.error() != simdjson::SUCCESS ? 1 : 0;
        }
        begin = line_end + 1;
    }
}

// Reads a file in chunks, parses every complete line and moves the unfinished tail to the front
// for the next read. The buffer always keeps SIMDJSON_PADDING spare bytes after the room it reads
// into. It doubles whenever less than half a chunk of room is left beside the kept tail: with 1
// MiB of room and a 700 KiB unfinished line, 324 KiB is under 512 KiB, so it grows to about 2 MiB,
// and the 20 MB line grows it step by step.
void parse_file(const fs::path& path, std::vector<char>& buffer, simdjson::dom::parser& parser,
                ParseCounts& counts) {
    File file(path);
    std::size_t kept = 0;  // bytes of an unfinished line at the start of the buffer
    while (true) {
        if (buffer.size() - simdjson::SIMDJSON_PADDING - kept < CHUNK / 2) {
            buffer.resize(buffer.size() * 2);
        }
        const std::size_t room = buffer.size() - simdjson::SIMDJSON_PADDING - kept;
        const std::size_t got = file.read(buffer.data() + kept, room);
        const std::size_t filled = kept + got;
        // At end of file the kept bytes are a last line with no trailing newline, and they are
        // parsed before returning.
        if (got == 0) {
            parse_lines_in(buffer.data(), buffer.data() + filled, parser, counts);
            return;
        }
        // memrchr (a GNU extension) finds the last newline, so every line before it is complete.
        // When a whole read holds no newline, complete is 0 and everything is kept, so the next
        // pass sees little room and grows the buffer.
        const char* last_newline = static_cast<const char*>(memrchr(buffer.data(), '\n', filled));
        const std::size_t complete = last_newline ? last_newline - buffer.data() + 1 : 0;
        parse_lines_in(buffer.data(), buffer.data() + complete, parser, counts);
        kept = filled - complete;
        std::memmove(buffer.data(), buffer.data() + complete, kept);
    }
}

// SetBytesProcessed takes the total over all iterations, so the report shows throughput per
// second. The MB counters use 1 MiB units.
void set_common_counters(benchmark::State& state, std::uint64_t bytes, std::uint64_t peak_rss) {
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
    state.counters["tree_MB"] = static_cast<double>(bytes) / (1 << 20);
    state.counters["peak_rss_MB"] = static_cast<double>(peak_rss) / (1 << 20);
}

// The peak is reset before the buffer is allocated, so the buffer counts toward it.
void BM_ReadBytes(benchmark::State& state) {
    const BenchTree& tree = tree_for(state.range(0));
    tallyhawk::bench::reset_peak_rss();
    std::vector<char> buffer(CHUNK);
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        bytes = read_bytes(tree, buffer);
    }
    set_common_counters(state, bytes, tallyhawk::bench::peak_rss_bytes());
}

// counts is reset in each iteration, so the counters describe one pass over the tree. The buffer
// and parser are reused across files and iterations, and a buffer grown by a long line stays
// grown.
void BM_ParseLines(benchmark::State& state) {
    const BenchTree& tree = tree_for(state.range(0));
    tallyhawk::bench::reset_peak_rss();
    std::vector<char> buffer(CHUNK + simdjson::SIMDJSON_PADDING);
    simdjson::dom::parser parser;
    ParseCounts counts;
    for (auto _ : state) {
        counts = {};
        for (const auto& path : tree.files) {
            parse_file(path, buffer, parser, counts);
        }
    }
    set_common_counters(state, tree.bytes, tallyhawk::bench::peak_rss_bytes());
    state.counters["lines"] = static_cast<double>(counts.lines);
    // kIsRate divides the total over all iterations by the elapsed time, giving lines per second.
    state.counters["lines/s"] = benchmark::Counter(
        static_cast<double>(counts.lines) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["parse_errors"] = static_cast<double>(counts.errors);
}

// Pins now to the tree's generation time, so an hours_back window covers the same lines on every
// run regardless of the wall clock.
tallyhawk::data::ReadOptions read_options(const BenchTree& tree, double hours_back, bool raw,
                                          unsigned threads) {
    tallyhawk::data::ReadOptions options;
    options.data_path = std::vector<std::string>{tree.path.string()};
    options.hours_back = hours_back;
    options.include_raw = raw;
    options.now = tallyhawk::utils::Instant::from_epoch_seconds(static_cast<double>(tree.now));
    options.threads = threads;
    return options;
}

// The peak is read right after the loop, before any counter is built. A run that yields no entries
// is marked as an error. raw_lines is 0 when the result holds no raw lines. rss_budget_mb reports
// the budget for this entry count beside the measured peak.
void run_reader(benchmark::State& state, const BenchTree& tree,
                const tallyhawk::data::ReadOptions& options) {
    tallyhawk::bench::reset_peak_rss();
    std::uint64_t entries = 0;
    std::uint64_t raw_lines = 0;
    for (auto _ : state) {
        const auto result = tallyhawk::data::load_usage_entries(options);
        entries = result.entries.size();
        raw_lines = result.raw_lines ? result.raw_lines->size() : 0;
    }
    const std::uint64_t peak = tallyhawk::bench::peak_rss_bytes();
    if (entries == 0) {
        state.SkipWithError("the reader returned no entries");
    }
    set_common_counters(state, tree.bytes, peak);
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["entries/s"] = benchmark::Counter(
        static_cast<double>(entries) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["raw_lines"] = static_cast<double>(raw_lines);
    state.counters["rss_budget_MB"] = tallyhawk::bench::rss_budget_mb(entries);
}

// Arguments: tree index, hours back (0: none), raw lines (0/1), threads (0: one per core).
void BM_LoadUsageEntries(benchmark::State& state) {
    // Forwards the four arguments in order. Any nonzero raw argument turns raw lines on.
    const BenchTree& tree = tree_for(state.range(0));
    run_reader(state, tree,
               read_options(tree, static_cast<double>(state.range(1)), state.range(2) != 0,
                            static_cast<unsigned>(state.range(3))));
}

// One line of 20 MB: it must be read (and handed back whole as a raw line) without failure.
void BM_LoadHugeLine(benchmark::State& state) {
    // Raw lines are asked for with scope all so that the huge user line comes back. longest looks
    // only at raw lines whose message content is an array with a content field in its first
    // element, which is the form the huge tool-result line takes.
    const BenchTree& tree = huge_line_tree();
    auto options = read_options(tree, 0, true, 0);
    options.raw_scope = tallyhawk::data::RawLineScope::all;
    tallyhawk::bench::reset_peak_rss();
    std::size_t longest = 0;
    std::uint64_t entries = 0;
    for (auto _ : state) {
        const auto result = tallyhawk::data::load_usage_entries(options);
        entries = result.entries.size();
        longest = 0;
        for (const auto& line : *result.raw_lines) {
            const auto& content = line["message"]["content"];
            if (content.is_array() && content[0].contains("content")) {
                longest =
                    std::max(longest, content[0]["content"].get_ref<const std::string&>().size());
            }
        }
    }
    set_common_counters(state, tree.bytes, tallyhawk::bench::peak_rss_bytes());
    // Nine tenths of 20 MiB is 18 MiB. Zero entries means the response written after the huge line
    // was not read.
    if (entries == 0 || longest < HUGE_LINE_BYTES * 9 / 10) {
        state.SkipWithError("the 20 MB line or the lines after it were not read");
    }
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["longest_text_MB"] = static_cast<double>(longest) / (1 << 20);
}

// DenseRange(0, 2) runs tree indexes 0, 1 and 2 of TREES.
BENCHMARK(BM_ReadBytes)
    ->ArgName("tree")
    ->DenseRange(0, 2)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseLines)
    ->ArgName("tree")
    ->DenseRange(0, 2)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// Each row gives tree index, hours back, raw lines and threads. For example, {1, 192, 1, 1} reads
// the last 192 hours of the 1 GB tree with raw lines on one thread.
BENCHMARK(BM_LoadUsageEntries)
    ->ArgNames({"tree", "hours", "raw", "threads"})
    ->Args({0, 0, 0, 0})
    ->Args({0, 192, 1, 0})
    ->Args({0, 192, 0, 0})
    ->Args({0, 0, 0, 1})
    ->Args({1, 0, 0, 0})
    ->Args({1, 192, 1, 0})
    ->Args({1, 0, 0, 1})
    ->Args({1, 192, 1, 1})
    ->Args({2, 0, 0, 0})
    ->Args({2, 0, 0, 1})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// Takes no argument, because the tree's size comes from HUGE_LINE_BYTES.
BENCHMARK(BM_LoadHugeLine)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return tallyhawk::bench::run_benchmarks(argc, argv);
}
