/*
 * Runs the engine module from the launcher. On Linux with glibc, restart_with_huge_page_heap first
 * re-executes the program once with the huge-page tunable added to GLIBC_TUNABLES; the restarted
 * process finds the tunable present and continues. run_engine_module then tries each candidate
 * path in turn, binds the exported entry and returns its exit code, or lists the paths tried plus
 * each existing module's load error.
 */
#include "tallyhawk/cli/launcher.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>

#include "tallyhawk/utils/program_path.h"
#include "tallyhawk/utils/shared_library.h"

#if defined(__linux__) && defined(__GLIBC__)
#include <sys/auxv.h>
#include <unistd.h>
#endif

#ifndef TALLYHAWK_ENGINE_INSTALL_DIR
// Taken relative to the program's directory: for /usr/bin/tallyhawk the second candidate
// normalises to /usr/lib/tallyhawk/libtallyhawk_engine.so.
#define TALLYHAWK_ENGINE_INSTALL_DIR "../lib/tallyhawk"
#endif

namespace tallyhawk::cli {

namespace {

// The file name CMake gives a loadable module on each system (".so" on macOS too).
constexpr const char* engine_module_name() {
#if defined(_WIN32)
    return "tallyhawk_engine.dll";
#else
    return "libtallyhawk_engine.so";
#endif
}

}  // namespace

bool has_arg(const std::vector<std::string>& args, std::string_view wanted) {
    return std::find(args.begin(), args.end(), wanted) != args.end();
}

bool runs_statusline_hook(const std::vector<std::string>& args) {
    // "--statusline --version" goes to the engine, so the version request wins.
    return has_arg(args, "--statusline") && !has_arg(args, "--version") && !has_arg(args, "-v");
}

std::vector<std::filesystem::path> engine_module_candidates(const std::filesystem::path& program) {
    const auto directory = program.parent_path();
    return {directory / engine_module_name(),
            (directory / TALLYHAWK_ENGINE_INSTALL_DIR / engine_module_name()).lexically_normal()};
}

std::optional<std::string> tunables_with_huge_page_heap(const char* current) {
    const std::string_view value = current == nullptr ? "" : current;
    // The name keeps its '=': "glibc.malloc.hugetlb=", so a longer tunable name sharing that
    // prefix does not count as already set.
    const std::string_view name =
        HUGE_PAGE_HEAP_TUNABLE.substr(0, HUGE_PAGE_HEAP_TUNABLE.find('=') + 1);
    // Walks the ':'-separated entries; with `start <= size` an empty value is checked once as an
    // empty entry. For "a=1:glibc.malloc.hugetlb=0" the second entry matches and nullopt is
    // returned.
    for (std::size_t start = 0; start <= value.size();) {
        const std::size_t end = std::min(value.find(':', start), value.size());
        if (value.substr(start, end - start).starts_with(name)) {
            return std::nullopt;
        }
        start = end + 1;
    }
    std::string tunables(value);
    // "a=1" becomes "a=1:glibc.malloc.hugetlb=1"; a null or empty value becomes the tunable alone.
    if (!tunables.empty()) {
        tunables += ':';
    }
    return tunables.append(HUGE_PAGE_HEAP_TUNABLE);
}

void restart_with_huge_page_heap(char** argv) {
#if defined(__linux__) && defined(__GLIBC__)
    // A program started with raised privileges (set-user-id, file capabilities) has
    // GLIBC_TUNABLES removed by the loader: it would restart itself for ever.
    if (::getauxval(AT_SECURE) != 0) {
        return;
    }
    const char* current = std::getenv("GLIBC_TUNABLES");
    const auto tunables = tunables_with_huge_page_heap(current);
    const auto program = utils::running_program_path();
    // Without its own path the program cannot re-execute itself, so it runs on unchanged.
    if (!tunables || !program) {
        return;
    }
    // The old value is saved first so a failed execv can restore it.
    const std::optional<std::string> previous =
        current == nullptr ? std::nullopt : std::optional<std::string>(current);
    // After execv the new process reaches this function again, finds the tunable and returns, so
    // the restart happens once.
    if (::setenv("GLIBC_TUNABLES", tunables->c_str(), 1) != 0) {
        return;
    }
    ::execv(program->c_str(), argv);
    // The restart failed: carry on with the heap as it is and the environment as it was.
    if (previous) {
        ::setenv("GLIBC_TUNABLES", previous->c_str(), 1);
    } else {
        ::unsetenv("GLIBC_TUNABLES");
    }
#else
    (void)argv;
#endif
}

int run_engine_module(const std::optional<std::filesystem::path>& program, int argc, char** argv,
                      std::ostream& err) {
    if (!program) {
        err << "tallyhawk: cannot find the path of its own executable, so cannot find its "
               "engine module\n"
            << std::flush;
        return 1;
    }
    const auto candidates = engine_module_candidates(*program);
    std::string reasons;
    for (const auto& candidate : candidates) {
        const std::string name = candidate.string();
        // Each candidate is opened on its own so a load error can be recorded per path.
        const auto module = utils::SharedLibrary::open_first({name.c_str()});
        EngineEntry entry = nullptr;
        if (module && module->bind(ENGINE_ENTRY, entry)) {
            // The engine's return value becomes the process's exit status.
            return entry(argc, argv);
        }
        // A module that exists but does not open (a library it needs is missing) says why.
        if (std::error_code error; std::filesystem::exists(candidate, error)) {
            // Candidates that do not exist add no reason, only a name in the list below.
            reasons += "\n  " + utils::SharedLibrary::last_error();
        }
    }
    err << "tallyhawk: cannot open its engine module; looked for";
    for (const auto& candidate : candidates) {
        err << ' ' << candidate.string();
    }
    err << reasons << '\n' << std::flush;
    return 1;
}

int run_engine_module(int argc, char** argv, std::ostream& err) {
    return run_engine_module(utils::running_program_path(), argc, argv, err);
}

}  // namespace tallyhawk::cli
