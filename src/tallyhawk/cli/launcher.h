#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The `tallyhawk` command is a small launcher. Claude Code starts its status-line command on
// every redraw and cancels a run that is still going, so the hook must start as fast as a
// native program can: the launcher answers it itself, linked against nothing but the C and
// C++ runtimes. Every other run mode lives in the engine module, which the launcher opens
// with the libraries it needs (simdjson, the time-zone database, utf8proc).

namespace tallyhawk::cli {

// The exported entry of the engine module: the engine's main over argv[1..argc).
inline constexpr const char* ENGINE_ENTRY = "tallyhawk_engine_main";
using EngineEntry = int (*)(int argc, char** argv);

// True when `wanted` is one of the arguments, word for word.
bool has_arg(const std::vector<std::string>& args, std::string_view wanted);

// True when these arguments run the status-line hook (the version request comes first).
bool runs_statusline_hook(const std::vector<std::string>& args);

// Where the engine module may lie for a program at `program`, in the order tried: beside the
// program (the build tree), then in the library directory of an installation.
std::vector<std::filesystem::path> engine_module_candidates(const std::filesystem::path& program);

// glibc reads its malloc settings only when a program starts. A run of the engine touches
// tens of MB of fresh heap (usage entries, analysis records), and on virtual machines every
// first touch of a 4 KB page is a costly trap (a fifth of a one-shot run); a heap on
// transparent huge pages takes one per 2 MB. So before opening the engine the launcher starts
// itself once more with glibc's huge-page heap switched on (Linux with glibc only).
inline constexpr std::string_view HUGE_PAGE_HEAP_TUNABLE = "glibc.malloc.hugetlb=1";

// The GLIBC_TUNABLES value (`current`, null when unset) with the huge-page heap added, or
// nullopt when it names glibc.malloc.hugetlb already: the restart has happened, or the user
// chose a value of their own.
std::optional<std::string> tunables_with_huge_page_heap(const char* current);

// Starts the running program again over `argv` with the huge-page heap; returns only when
// there is nothing to do or the restart failed (the run then goes on as it is).
void restart_with_huge_page_heap(char** argv);

// Opens the engine module beside `program` (the running executable) and runs its main; a
// module that cannot be opened, or an unknown program path, is reported on `err` with exit
// code 1. The module is never looked for relative to the working directory: whoever
// controls that directory would choose the code we run.
int run_engine_module(const std::optional<std::filesystem::path>& program, int argc, char** argv,
                      std::ostream& err);
// As above for the running program.
int run_engine_module(int argc, char** argv, std::ostream& err);

}  // namespace tallyhawk::cli
