// The engine module that the `tallyhawk` launcher opens for every run mode but the status-line
// hook.

#include <iostream>

#include "tallyhawk/cli/main.h"

#if defined(_WIN32)
#define TALLYHAWK_EXPORT __declspec(dllexport)
#else
#define TALLYHAWK_EXPORT __attribute__((visibility("default")))
#endif

// An exception must not cross into the launcher's C call.
extern "C" TALLYHAWK_EXPORT int tallyhawk_engine_main(int argc, char** argv) noexcept {
    return tallyhawk::cli::main_from_c(argc, argv, std::cout, std::cerr);
}
