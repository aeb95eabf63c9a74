// tallyhawk_once_bench: `tallyhawk --once --output json --data-paths TREE` as a whole process
// (wall time, peak RSS of the child) beside the reader alone on the same tree with the
// 192-hour cut-off, in this process. Targets: at most 1.2 times the reader's time; peak
// memory under 64 MB plus 300 bytes per entry read.
//
//   tallyhawk_once_bench [--tree DIR] [--tallyhawk PATH] [--runs N]
//
// Without --tree the 300 MB benchmark tree is used (generated on first use). The child runs
// with HOME set to a fresh temporary directory, so nothing touches the real home.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/bench_trees.h"
#include "support/tool_main.h"
#include "tallyhawk/data/reader.h"
#include "tallyhawk/utils/atomic_file.h"
#include "tallyhawk/utils/json.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The reader's cut-off in hours. It also appears in the printed labels.
constexpr double HOURS_BACK = 192;

// An empty tree means the generated benchmark tree is used. runs is the number of timed runs on
// each side.
struct Arguments {
    std::optional<fs::path> tree;
    fs::path tallyhawk;
    int runs = 5;
};

Arguments parse_arguments(int argc, char** argv) {
    Arguments args;
    // Resolves this executable through /proc, so the default binary is the tallyhawk sitting
    // beside it. --tallyhawk overrides it because this is set before parsing.
    args.tallyhawk = fs::read_symlink("/proc/self/exe").parent_path() / "tallyhawk";
    // Options are read in pairs, and the loop stops when fewer than two arguments remain. For
    // example, with argc 4 ("--tree X --runs") only the first pair is read, and the even argc
    // check then throws.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        const std::string_view value = argv[i + 1];
        if (name == "--tree") {
            args.tree = fs::path(value);
        } else if (name == "--tallyhawk") {
            args.tallyhawk = fs::path(value);
        } else if (name == "--runs") {
            std::from_chars(value.data(), value.data() + value.size(), args.runs);
        } else {
            throw std::invalid_argument("unknown option " + std::string(name));
        }
    }
    if (argc % 2 == 0) {
        throw std::invalid_argument("every option takes a value");
    }
    // At least one run keeps every vector that summarize receives non-empty.
    if (args.runs < 1) {
        throw std::invalid_argument("--runs must be positive");
    }
    return args;
}

struct Sample {
    double seconds = 0;
    double peak_rss_mb = 0;
};

struct Summary {
    double median = 0;
    double low = 0;
    double high = 0;
};

// Sorts a copy of the values. For an even count the upper middle is taken: with four values, index
// 2, the third smallest. The vector must not be empty.
Summary summarize(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

struct ChildResult {
    Sample sample;
    int exit_code = -1;
};

// Runs the command with stdout and stderr sent to files; the child's own peak RSS comes from
// wait4, so this process's memory does not blur it.
ChildResult run_child(const std::vector<std::string>& command, const fs::path& home,
                      const fs::path& out, const fs::path& err) {
    // The clock starts before fork, so the time includes fork and exec as well as the run.
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    // In the child, _exit skips the parent's atexit handlers and stdio flushing. Exit code 127
    // makes check_child throw with the captured stderr.
    if (pid == 0) {
        const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
            ::_exit(127);
        }
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("CLAUDE_CONFIG_DIR");
        // execv needs a null-terminated array of mutable char pointers. The pointers point into
        // `command`, which outlives the exec. execv does no PATH search, so command[0] must be a
        // path.
        std::vector<char*> argv;
        for (const auto& part : command) {
            argv.push_back(const_cast<char*>(part.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 reports this one child's resource usage. ru_maxrss is in kilobytes on Linux, hence the
    // division by 1024 below.
    if (::wait4(pid, &status, 0, &usage) != pid) {
        throw std::runtime_error("wait4 failed");
    }
    ChildResult result;
    result.sample.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.sample.peak_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    // A child killed by a signal gets -1, which check_child refuses.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

struct ReaderRuns {
    double first_seconds = 0;  // the first call: a fresh heap, as in a new process
    std::vector<double> seconds;
    std::uint64_t entries = 0;
    double peak_rss_mb = 0;
};

// The first call is timed alone. Peak RSS is then reset so it covers only the timed runs. entries
// is overwritten each run, which is the same number every time on the same tree.
ReaderRuns run_reader(const fs::path& tree, int runs) {
    tallyhawk::data::ReadOptions options;
    options.data_path = std::vector<std::string>{tree.string()};
    options.hours_back = HOURS_BACK;
    options.include_raw = true;
    ReaderRuns result;
    const auto first_start = Clock::now();
    tallyhawk::data::load_usage_entries(options);
    result.first_seconds = std::chrono::duration<double>(Clock::now() - first_start).count();
    tallyhawk::bench::reset_peak_rss();
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        result.entries = tallyhawk::data::load_usage_entries(options).entries.size();
        result.seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    result.peak_rss_mb = static_cast<double>(tallyhawk::bench::peak_rss_bytes()) / (1 << 20);
    return result;
}

void print_summary(const char* label, const Summary& summary, const char* unit) {
    std::printf("%-34s median %8.3f %s  (min %.3f, max %.3f)\n", label, summary.median, unit,
                summary.low, summary.high);
}

// The child must print one whole JSON snapshot and end with a status code.
void check_child(const ChildResult& child, const fs::path& out, const fs::path& err) {
    // Exit codes 0, 10, 11 and 20 are accepted. Any other code throws with the captured stderr,
    // ending the whole benchmark.
    if (child.exit_code != 0 && child.exit_code != 10 && child.exit_code != 11 &&
        child.exit_code != 20) {
        throw std::runtime_error("tallyhawk exited with " + std::to_string(child.exit_code) + ": " +
                                 tallyhawk::utils::read_file(err));
    }
    tallyhawk::utils::parse_json(tallyhawk::utils::read_file(out));
}

int run(const Arguments& args) {
    std::optional<tallyhawk::bench::BenchTree> generated;
    if (!args.tree) {
        generated = tallyhawk::bench::ensure_tree({300, 30, 1, false});
        // The difference is in Unix seconds, and integer division truncates to whole hours. For
        // example, 90,000 seconds gives 25 hours, which prints the note.
        const auto age_hours = (std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count() -
                                generated->now) /
                               3600;
        if (age_hours > 24) {
            std::printf(
                "note: the tree was generated %lld hours ago; its newest data is that old\n",
                static_cast<long long>(age_hours));
        }
    }
    const fs::path tree = args.tree ? *args.tree : generated->path;
    // The pid in the name keeps concurrent benchmark processes from sharing out.json or the fake
    // home.
    const fs::path scratch =
        fs::temp_directory_path() / ("tallyhawk-once-bench-" + std::to_string(::getpid()));
    fs::create_directories(scratch / "home");
    const std::vector<std::string> command = {
        args.tallyhawk.string(), "--once", "--output", "json", "--data-paths", tree.string()};

    // The reader runs first, so its reads also warm the page cache before the children start.
    const ReaderRuns reader = run_reader(tree, args.runs);
    std::vector<double> once_seconds;
    std::vector<double> once_rss;
    int exit_code = -1;
    // Runs runs+1 children; the first is untimed warm-up, so each side keeps `runs` samples.
    for (int i = 0; i < args.runs + 1; ++i) {
        const auto child =
            run_child(command, scratch / "home", scratch / "out.json", scratch / "err.txt");
        check_child(child, scratch / "out.json", scratch / "err.txt");
        // Only the last run's exit code is printed; every run has already passed check_child.
        exit_code = child.exit_code;
        if (i > 0) {  // the first run warms the page cache and the binary
            once_seconds.push_back(child.sample.seconds);
            once_rss.push_back(child.sample.peak_rss_mb);
        }
    }
    fs::remove_all(scratch);

    const Summary reader_time = summarize(reader.seconds);
    const Summary once_time = summarize(once_seconds);
    const Summary rss = summarize(once_rss);
    const double budget = tallyhawk::bench::rss_budget_mb(reader.entries);
    std::printf("tree %s, %d runs each, entries read with the 192-hour cut-off: %llu\n",
                tree.c_str(), args.runs, static_cast<unsigned long long>(reader.entries));
    print_summary("reader alone (192 h, raw lines)", reader_time, "s");
    std::printf("%-34s        %8.3f s\n", "reader, first call in this process",
                reader.first_seconds);
    print_summary("tallyhawk --once --output json", once_time, "s");
    print_summary("tallyhawk --once peak RSS", rss, "MB");
    std::printf("reader alone peak RSS               %8.1f MB\n", reader.peak_rss_mb);
    std::printf("--once exit code %d\n", exit_code);
    // The ratio compares medians. For example, 1.1 s over 1.0 s gives 1.10, which is met.
    std::printf("time ratio once/reader %.2f (target at most 1.20): %s\n",
                once_time.median / reader_time.median,
                once_time.median <= 1.2 * reader_time.median ? "met" : "missed");
    // The highest RSS of any timed run is compared, not the median, so a single heavy run misses
    // the budget.
    std::printf("peak RSS %.1f MB, budget %.1f MB (64 MB + 300 B x entries): %s\n", rss.high,
                budget, rss.high <= budget ? "met" : "missed");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return tallyhawk::bench::run_tool("tallyhawk_once_bench",
                                      [&] { return run(parse_arguments(argc, argv)); });
}
