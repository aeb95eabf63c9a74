/*
 * Sends the status-line hook to its own handler over standard input and output; every other run
 * tries the huge-page restart, then runs the engine module.
 */
#include <iostream>
#include <string>
#include <vector>

#include "tallyhawk/cli/launcher.h"
#include "tallyhawk/output/statusline.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (tallyhawk::cli::runs_statusline_hook(args)) {
        return tallyhawk::output::run_statusline(std::cin, std::cout);
    }
    tallyhawk::cli::restart_with_huge_page_heap(argv);
    return tallyhawk::cli::run_engine_module(argc, argv, std::cerr);
}
