// tallyhawk_live_cost: what the live dashboard costs on a large log tree.
//
//   tallyhawk_live_cost [--tree DIR] [--tallyhawk PATH] [--cycles N] [--minutes N]
//
// 1. One refresh cycle, in this process: a forced orchestrator cycle (analysis of the last
//    192 hours, session tracking, token limit) and the dashboard's update callback (limits,
//    snapshot, full screen), CPU time of the whole process per cycle, median of N cycles.
//    Also the CPU time of one redraw of the full screen by the live region.
// 2. The idle dashboard as a whole process: `tallyhawk` at the default rates (a cycle every
//    10 s, 0.75 redraws per second) in a detached 120x40 tmux pane, sampled every 10 s for
//    N minutes after its first frame: CPU seconds per minute, resident set size over time
//    (it must not grow) and the peak; then Ctrl+C and its exit status.
//
// Without --tree the 300 MB benchmark tree is used (generated on first use). The cycles run
// against the tree's own "now"; the process runs at the current time. The child's HOME is a
// fresh temporary directory.

#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/bench_trees.h"
#include "support/tool_main.h"
#include "tallyhawk/cli/live_updates.h"
#include "tallyhawk/cli/once_runner.h"
#include "tallyhawk/core/settings.h"
#include "tallyhawk/data/analysis.h"
#include "tallyhawk/monitoring/orchestrator.h"
#include "tallyhawk/terminal/live_region.h"
#include "tallyhawk/terminal/themes.h"
#include "tallyhawk/ui/display_controller.h"
#include "tallyhawk/utils/instant.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Arguments {
    std::optional<fs::path> tree;
    fs::path tallyhawk;
    int cycles = 5;
    double minutes = 3;
};

Arguments parse_arguments(int argc, char** argv) {
    Arguments args;
    args.tallyhawk = fs::read_symlink("/proc/self/exe").parent_path() / "tallyhawk";
    if (argc % 2 == 0) {
        throw std::invalid_argument("every option takes a value");
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--tree") {
            args.tree = fs::path(value);
        } else if (name == "--tallyhawk") {
            args.tallyhawk = fs::path(value);
        } else if (name == "--cycles") {
            args.cycles = std::stoi(value);
        } else if (name == "--minutes") {
            args.minutes = std::stod(value);
        } else {
            throw std::invalid_argument("unknown option " + std::string(name));
        }
    }
    if (args.cycles < 1 || args.minutes <= 0) {
        throw std::invalid_argument("--cycles and --minutes must be positive");
    }
    return args;
}

double process_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double thread_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// ---- 1. one cycle in this process ------------------------------------------------------

struct CycleFigures {
    std::vector<double> cycle_cpu;   // whole cycle, callback included
    std::vector<double> update_cpu;  // the dashboard's callback alone
    std::vector<double> cycle_wall;
    double redraw_cpu = 0;        // one full-screen frame
    double clock_redraw_cpu = 0;  // the screen built again from the last update, and drawn
    double idle_redraw_cpu = 0;   // the same after a second asleep, as a dashboard does it
    std::size_t screen_lines = 0;
};

CycleFigures measure_cycles(const fs::path& tree, std::int64_t tree_now, int cycles) {
    namespace th = tallyhawk;
    const th::utils::Instant now = th::utils::Instant::from_epoch_seconds(double(tree_now));
    th::core::RunArgs args;
    args.plan = "pro";
    args.timezone = "UTC";
    args.data_paths = {tree.string()};
    args.data_path = tree.string();

    const fs::path home =
        fs::temp_directory_path() / ("tallyhawk-live-cost-" + std::to_string(::getpid()));
    auto controller = std::make_shared<th::ui::DisplayController>(home);
    controller->use_console(th::terminal::get_themed_console("dark"));
    th::terminal::Lines last_screen;
    th::cli::LiveUpdateSinks sinks;
    sinks.show = [&last_screen](th::terminal::Lines content) { last_screen = std::move(content); };
    sinks.emit = [](std::string_view) {};
    sinks.clock = [now] { return now; };
    th::cli::LiveUpdateHandler handler(args, 19000, controller, sinks);

    CycleFigures figures;
    th::monitoring::MonitoringOrchestrator orchestrator(
        th::monitoring::Seconds(10), args.data_paths, [now](th::data::AnalyzeOptions options) {
            options.now = now;
            return th::data::analyze_usage(options);
        });
    orchestrator.set_options(th::cli::monitoring_options_of(args));
    double update_started = 0;
    orchestrator.register_update_callback([&](const th::monitoring::MonitoringUpdate& update) {
        update_started = process_cpu_seconds();
        handler.on_data_update(update);
        figures.update_cpu.push_back(process_cpu_seconds() - update_started);
    });
    orchestrator.force_refresh();  // warms the page cache and the heap
    figures.update_cpu.clear();
    for (int i = 0; i < cycles; ++i) {
        const double cpu = process_cpu_seconds();
        const auto wall = Clock::now();
        if (!orchestrator.force_refresh()) {
            throw std::runtime_error("a refresh cycle failed");
        }
        figures.cycle_cpu.push_back(process_cpu_seconds() - cpu);
        figures.cycle_wall.push_back(std::chrono::duration<double>(Clock::now() - wall).count());
    }

    // Redraws alternate between two screens so that none is skipped as unchanged.
    th::terminal::Lines other = last_screen;
    other.push_back(th::terminal::StyledLine("x"));
    std::size_t bytes = 0;
    th::terminal::LiveRegion region([&bytes](std::string_view text) { bytes += text.size(); },
                                    {false, 0.75, th::terminal::LiveAnchor::screen_home, {}});
    region.start();
    constexpr int FRAMES = 2000;
    constexpr int IDLE_FRAMES = 20;
    const double cpu = process_cpu_seconds();
    for (int i = 0; i < FRAMES; ++i) {
        region.update(i % 2 == 0 ? other : last_screen, true);
    }
    figures.redraw_cpu = (process_cpu_seconds() - cpu) / FRAMES;
    figures.screen_lines = last_screen.size();

    // The redraw an idle dashboard makes every second for its clock line, in a 120x40 terminal.
    controller->set_columns([] { return 120; });
    controller->set_rows([] { return 40; });
    double clock_seconds = double(tree_now);
    sinks.show = [&region](th::terminal::Lines content) {
        region.update(std::move(content), true);
    };
    sinks.clock = [&clock_seconds] {
        return th::utils::Instant::from_epoch_seconds(clock_seconds);
    };
    th::cli::LiveUpdateHandler redrawing(args, 19000, controller, sinks);
    redrawing.on_data_update(*orchestrator.force_refresh());
    const double clock_cpu = process_cpu_seconds();
    for (int i = 0; i < FRAMES; ++i) {
        clock_seconds += 1;
        redrawing.redraw();
    }
    figures.clock_redraw_cpu = (process_cpu_seconds() - clock_cpu) / FRAMES;
    // Caches and branch predictors go cold while a dashboard sleeps: that costs more than the
    // instructions themselves.
    std::vector<double> idle;
    for (int i = 0; i < IDLE_FRAMES; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double started = thread_cpu_seconds();
        clock_seconds += 1;
        redrawing.redraw();
        idle.push_back(thread_cpu_seconds() - started);
    }
    figures.idle_redraw_cpu = median(idle);
    fs::remove_all(home);
    return figures;
}

// ---- 2. the idle dashboard as a process ------------------------------------------------

std::string output_of(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            text.append(buffer, n);
        }
        ::pclose(pipe);
    }
    return text;
}

std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";  // temporary and tree paths hold no quotes
}

// `text` as one word for sh, whatever it holds.
std::string shell_word(const std::string& text) {
    std::string word = "'";
    for (const char c : text) {
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return word + "'";
}

struct ProcessSample {
    double seconds = 0;  // since the first frame
    double cpu_seconds = 0;
    double rss_mb = 0;
    double hwm_mb = 0;
};

// utime + stime of /proc/<pid>/stat, and VmRSS / VmHWM of /proc/<pid>/status.
std::optional<ProcessSample> sample_process(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> values;
    for (std::string value; fields >> value;) {
        values.push_back(value);
    }
    if (values.size() < 13) {
        return std::nullopt;
    }
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    ProcessSample sample;
    sample.cpu_seconds = (std::stod(values[11]) + std::stod(values[12])) / ticks;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        const auto kb = [&line] { return std::stod(line.substr(line.find(':') + 1)) / 1024.0; };
        if (line.rfind("VmRSS:", 0) == 0) {
            sample.rss_mb = kb();
        } else if (line.rfind("VmHWM:", 0) == 0) {
            sample.hwm_mb = kb();
        }
    }
    return sample;
}

struct IdleFigures {
    std::vector<ProcessSample> samples;
    double first_frame_seconds = 0;
    std::string exit_line;
};

IdleFigures measure_idle(const fs::path& tallyhawk, const fs::path& tree, double minutes) {
    const fs::path scratch =
        fs::temp_directory_path() / ("tallyhawk-live-idle-" + std::to_string(::getpid()));
    fs::create_directories(scratch / "home");
    const std::string tmux =
        "tmux -L tallyhawk-live-cost-" + std::to_string(::getpid()) + " -f /dev/null";
    const std::string command = "HOME=" + quoted(scratch / "home") + " " + quoted(tallyhawk) +
                                " --plan pro --timezone UTC --theme dark --data-paths " +
                                quoted(tree) + "; echo EXIT=$? > " + quoted(scratch / "exit") +
                                "; sleep 600";
    const auto started = Clock::now();
    if (std::system((tmux + " new-session -d -x 120 -y 40 " + shell_word(command)).c_str()) != 0) {
        throw std::runtime_error("tmux could not start the dashboard");
    }
    IdleFigures figures;
    pid_t pid = 0;
    try {
        // The pane runs sh; the dashboard is its child.
        const std::string shell = output_of(tmux + " display-message -p '#{pane_pid}'");
        for (int i = 0; i < 100 && pid == 0; ++i) {
            const std::string child =
                output_of("pgrep -P " + std::to_string(std::stoi(shell)) + " -x tallyhawk");
            pid = child.empty() ? 0 : std::stoi(child);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (pid == 0) {
            throw std::runtime_error("the dashboard process did not start");
        }
        while (output_of(tmux + " capture-pane -p").find("Token Usage:") == std::string::npos &&
               output_of(tmux + " capture-pane -p").find("No active session") ==
                   std::string::npos) {
            if (Clock::now() - started > std::chrono::minutes(2)) {
                throw std::runtime_error("no first frame within 2 minutes");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const auto first_frame = Clock::now();
        figures.first_frame_seconds = std::chrono::duration<double>(first_frame - started).count();
        const auto end = first_frame + std::chrono::duration<double>(minutes * 60);
        for (auto next = first_frame; next <= end; next += std::chrono::seconds(10)) {
            std::this_thread::sleep_until(next);
            auto sample = sample_process(pid);
            if (!sample) {
                throw std::runtime_error("the dashboard ended while measured");
            }
            sample->seconds = std::chrono::duration<double>(Clock::now() - first_frame).count();
            figures.samples.push_back(*sample);
        }
        std::system((tmux + " send-keys C-c").c_str());
        for (int i = 0; i < 100 && !fs::exists(scratch / "exit"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::ifstream exit_file(scratch / "exit");
        std::getline(exit_file, figures.exit_line);
    } catch (...) {
        std::system((tmux + " kill-server").c_str());
        fs::remove_all(scratch);
        throw;
    }
    std::system((tmux + " kill-server").c_str());
    fs::remove_all(scratch);
    return figures;
}

int run(const Arguments& args) {
    std::optional<tallyhawk::bench::BenchTree> generated;
    if (!args.tree) {
        generated = tallyhawk::bench::ensure_tree({300, 30, 1, false});
    }
    const fs::path tree = args.tree ? *args.tree : generated->path;
    const std::int64_t tree_now =
        generated ? generated->now : tallyhawk::utils::now_utc().epoch_seconds();

    const CycleFigures cycles = measure_cycles(tree, tree_now, args.cycles);
    std::printf("tree %s\n", tree.c_str());
    std::printf("one refresh cycle, CPU (all threads)  median %8.3f s  (min %.3f, max %.3f)\n",
                median(cycles.cycle_cpu),
                *std::min_element(cycles.cycle_cpu.begin(), cycles.cycle_cpu.end()),
                *std::max_element(cycles.cycle_cpu.begin(), cycles.cycle_cpu.end()));
    std::printf("one refresh cycle, wall               median %8.3f s\n",
                median(cycles.cycle_wall));
    std::printf("  of which the update callback, CPU   median %8.4f s  (snapshot + screen)\n",
                median(cycles.update_cpu));
    std::printf("one redraw of the %zu-line screen, CPU       %8.1f us\n", cycles.screen_lines,
                cycles.redraw_cpu * 1e6);
    std::printf("one clock redraw (screen built and drawn), CPU %8.1f us\n",
                cycles.clock_redraw_cpu * 1e6);
    std::printf("  the same after a second asleep, median   %8.1f us\n",
                cycles.idle_redraw_cpu * 1e6);

    const IdleFigures idle = measure_idle(args.tallyhawk, tree, args.minutes);
    const ProcessSample& first = idle.samples.front();
    const ProcessSample& last = idle.samples.back();
    const double span_minutes = (last.seconds - first.seconds) / 60.0;
    std::printf(
        "idle dashboard (defaults: cycle every 10 s, 0.75 redraws/s), first frame after "
        "%.1f s, measured %.1f min\n",
        idle.first_frame_seconds, span_minutes);
    std::printf("  CPU seconds per minute  %.3f\n",
                (last.cpu_seconds - first.cpu_seconds) / span_minutes);
    std::printf("  RSS MB every 10 s:");
    for (const auto& sample : idle.samples) {
        std::printf(" %.1f", sample.rss_mb);
    }
    std::printf(
        "\n  RSS first %.1f MB, last %.1f MB; peak (VmHWM) after the first minute "
        "%.1f MB, at the end %.1f MB\n",
        first.rss_mb, last.rss_mb,
        idle.samples[std::min<std::size_t>(6, idle.samples.size() - 1)].hwm_mb, last.hwm_mb);
    std::printf("  after Ctrl+C: %s\n", idle.exit_line.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return tallyhawk::bench::run_tool("tallyhawk_live_cost",
                                      [&] { return run(parse_arguments(argc, argv)); });
}
