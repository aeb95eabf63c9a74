// Starts the status-line hook as a whole process many times, the way Claude Code does on
// every redraw, and reports its wall time and peak memory beside /bin/true started the
// same way.
//
//   tallyhawk_hook_bench [--runs N] [--binary PATH] [--baseline PATH]
//
// The hook defaults to the tallyhawk program built next to this tool.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "tallyhawk/output/statusline.h"

// The process environment; environment_with_home copies it for the children with HOME replaced.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// A typical session record as Claude Code hands it to its status-line command.
constexpr const char* SESSION_RECORD = R"({
  "hook_event_name": "Status",
  "session_id": "5f0c1c8e-3d2b-4a8e-9f7a-2c1d0e6b7a94",
  "transcript_path": "/home/user/.claude/projects/-home-user-src-app/5f0c1c8e-3d2b-4a8e-9f7a-2c1d0e6b7a94.jsonl",
  "cwd": "/home/user/src/app",
  "model": {"id": "claude-sonnet-4-20250514", "display_name": "Claude Sonnet 4"},
  "workspace": {"current_dir": "/home/user/src/app", "project_dir": "/home/user/src/app"},
  "version": "2.0.14",
  "output_style": {"name": "default"},
  "cost": {"total_cost_usd": 1.2345, "total_duration_ms": 845000, "total_api_duration_ms": 231000,
           "total_lines_added": 156, "total_lines_removed": 23},
  "exceeds_200k_tokens": false,
  "rate_limits": {
    "five_hour": {"used_percentage": 42, "resets_at": 1736953200},
    "seven_day": {"used_percentage": 12.5, "resets_at": 1737500000}
  }
})";
// What the hook must print for SESSION_RECORD: the model's display name, then the five-hour and
// seven-day used percentages, the 12.5 shown as 12. For the hook, measure counts any other output
// as a failure.
constexpr const char* EXPECTED_LINE = "Claude Sonnet 4 \u00b7 5h 42% \u00b7 7d 12%\n";

// One start's figures: the child's peak resident size in kilobytes as wait4 reports it, its exit
// code (128 plus the signal number when a signal ended it) and all it wrote to stdout.
struct Run {
    double wall_ms = 0;
    long max_rss_kb = 0;
    int status = 0;
    std::string output;
};

// Handles both error conventions: a positive result is itself the error number, as posix_spawn
// returns it, and a negative one means the number is in errno, as pipe2 gives -1.
void check(int result, const char* what) {
    if (result != 0) {
        throw std::system_error(result > 0 ? result : errno, std::generic_category(), what);
    }
}

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Because main ignores SIGPIPE, a closed reader shows up here as an EPIPE error and
            // not as a signal that would end this tool.
            return;  // the child may exit without reading; that is its business
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count > 0) {
            text.append(buffer, static_cast<std::size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            return text;
        }
    }
}

// One start: stdin and stdout are pipes, the time runs from spawn to reaping.
Run run_once(const std::string& program, const std::vector<std::string>& args, char* const* env,
             std::string_view input) {
    int in_pipe[2];
    int out_pipe[2];
    // O_CLOEXEC keeps the unused pipe ends out of the child; only the copies that dup2 places on
    // descriptors 0 and 1 survive exec.
    check(::pipe2(in_pipe, O_CLOEXEC), "pipe");
    check(::pipe2(out_pipe, O_CLOEXEC), "pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);

    std::vector<char*> argv;
    // argv[0] is the program path; the array points into program and args, which outlive the
    // spawn, and ends with the null that posix_spawn requires.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    // This tool ignores SIGPIPE (a child may exit without reading); children get the default.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &default_signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    // The clock starts before posix_spawn, so the time includes process creation, exec and
    // loading, not only the hook's own work.
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    // On failure the two remaining ends are closed before check throws, so a failed start leaves
    // no descriptor open.
    if (spawned != 0) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        check(spawned, "posix_spawn");
    }
    // Input is written in full and its pipe closed before stdout is read; closing gives the child
    // end of file on stdin, and read_all in turn sees end of file only because the parent already
    // closed the stdout write end.
    write_all(in_pipe[1], input);
    ::close(in_pipe[1]);
    Run run;
    run.output = read_all(out_pipe[0]);
    ::close(out_pipe[0]);
    rusage usage{};
    int status = 0;
    // Retried on EINTR; wait4 also fills usage with the reaped child's resources, and ru_maxrss
    // there is in kilobytes.
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    const auto end = std::chrono::steady_clock::now();
    run.wall_ms = std::chrono::duration<double, std::milli>(end - start).count();
    run.max_rss_kb = usage.ru_maxrss;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// Figures over all starts of one program; failures counts starts that exited non-zero or, when an
// expected output is given, printed anything else.
struct Summary {
    double median_ms = 0;
    double p99_ms = 0;
    long median_rss_kb = 0;
    long peak_rss_kb = 0;
    int failures = 0;
};

// Nearest rank on a sorted copy, the caller's order untouched: the index is fraction times (n -
// 1), rounded half up and clamped to the last element. With 200 values, 0.5 gives 99.5 + 0.5 =
// index 100, and 0.99 gives 197.01 + 0.5, truncated to index 197.
template <typename T>
T percentile(std::vector<T> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto index =
        static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

Summary measure(const std::string& program, const std::vector<std::string>& args, char* const* env,
                int runs, const char* expected_output) {
    std::vector<double> times;
    std::vector<long> rss;
    Summary summary;
    for (int i = 0; i < runs; ++i) {
        const Run run = run_once(program, args, env, SESSION_RECORD);
        times.push_back(run.wall_ms);
        rss.push_back(run.max_rss_kb);
        if (run.status != 0 || (expected_output != nullptr && run.output != expected_output)) {
            ++summary.failures;
        }
    }
    summary.median_ms = percentile(times, 0.5);
    summary.p99_ms = percentile(times, 0.99);
    summary.median_rss_kb = percentile(rss, 0.5);
    // The peak is the plain maximum over all starts, not a percentile.
    summary.peak_rss_kb = *std::max_element(rss.begin(), rss.end());
    return summary;
}

void print(const char* label, const Summary& s) {
    std::printf(
        "%-12s median %7.3f ms   p99 %7.3f ms   peak RSS %6.2f MB (median %6.2f MB)   failures "
        "%d\n",
        label, s.median_ms, s.p99_ms, static_cast<double>(s.peak_rss_kb) / 1024.0,
        static_cast<double>(s.median_rss_kb) / 1024.0, s.failures);
}

// The child environment: ours with HOME pointed at a scratch directory.
std::vector<std::string> environment_with_home(const fs::path& home) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // Compares the first five characters only, so only an entry whose name is exactly HOME is
        // dropped; HOMEPATH=... is kept. The new HOME then points at the scratch directory, where
        // main looks for the hook's capture.
        if (std::strncmp(*entry, "HOME=", 5) != 0) {
            env.emplace_back(*entry);
        }
    }
    env.push_back("HOME=" + home.string());
    return env;
}

struct Options {
    int runs = 200;
    std::string binary;
    std::string baseline = "/bin/true";
};

Options parse_options(int argc, char** argv) {
    Options options;
    options.binary = (fs::read_symlink("/proc/self/exe").parent_path() / "tallyhawk").string();
    // Options come as name and value pairs; the bound i + 1 < argc drops a trailing name that has
    // no value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--runs") {
            // atoi gives 0 for text that is not a number, and max lifts that or a negative count
            // to one run, so percentile never gets an empty list.
            options.runs = std::max(1, std::atoi(argv[i + 1]));
        } else if (name == "--binary") {
            options.binary = argv[i + 1];
        } else if (name == "--baseline") {
            options.baseline = argv[i + 1];
        } else {
            throw std::invalid_argument("unknown option " + name);
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = parse_options(argc, argv);
        // Set before any spawn; run_once restores the default action for each child through its
        // spawn attributes.
        std::signal(SIGPIPE, SIG_IGN);
        // mkdtemp replaces the trailing XXXXXX in place, so the array must be writable and
        // afterwards holds the created directory's path.
        char home_template[] = "/tmp/tallyhawk-hook-bench-XXXXXX";
        if (::mkdtemp(home_template) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        }
        const fs::path home = home_template;
        const std::vector<std::string> env_text = environment_with_home(home);
        // Pointers into env_text, which stays alive for every start below; the final null ends the
        // list as posix_spawn expects.
        std::vector<char*> env;
        for (const auto& entry : env_text) {
            env.push_back(const_cast<char*>(entry.c_str()));
        }
        env.push_back(nullptr);

        std::printf("%d starts each, session record of %zu bytes on stdin\n", options.runs,
                    std::strlen(SESSION_RECORD));
        run_once(options.baseline, {}, env.data(), SESSION_RECORD);  // warm the page cache
        run_once(options.binary, {"--statusline"}, env.data(), SESSION_RECORD);
        // The baseline gets no expected output, so only a non-zero status counts as its failure.
        const Summary baseline = measure(options.baseline, {}, env.data(), options.runs, nullptr);
        const Summary hook =
            measure(options.binary, {"--statusline"}, env.data(), options.runs, EXPECTED_LINE);
        print(fs::path(options.baseline).filename().c_str(), baseline);
        print("hook", hook);
        rusage self{};
        ::getrusage(RUSAGE_SELF, &self);
        std::printf("(a spawned child's peak RSS reads no lower than this tool's own, %.2f MB)\n",
                    static_cast<double>(self.ru_maxrss) / 1024.0);
        std::printf("hook / baseline median: %.2fx (target <= 3x and < 3 ms, peak RSS < 8 MB)\n",
                    hook.median_ms / baseline.median_ms);

        // The hook is judged by a side effect as well: a capture must be readable at the default
        // status-line path below the scratch HOME.
        const bool captured = tallyhawk::output::read_official_limits(
                                  tallyhawk::output::default_statusline_path(home), std::nullopt)
                                  .has_value();
        if (!captured) {
            std::printf("the hook wrote no capture under %s\n", home.c_str());
        }
        fs::remove_all(home);
        // Exit 0 needs every hook start to exit 0 with the expected line, and the capture to be
        // present; otherwise 1.
        return hook.failures == 0 && captured ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tallyhawk_hook_bench: %s\n", error.what());
        // A bad option, a failed pipe or spawn, or any other exception ends the tool with 2, apart
        // from the 0 or 1 of a completed run.
        return 2;
    }
}
