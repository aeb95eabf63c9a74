/*
 * Sets logging to critical only and passes the command line to Google Benchmark. Returns 1 when
 * arguments the library does not recognize remain; otherwise runs the selected benchmarks and
 * returns 0.
 */
#include "main/bench_main.h"

#include <benchmark/benchmark.h>

#include <optional>

#include "tallyhawk/utils/logging.h"

namespace tallyhawk::bench {

int run_benchmarks(int argc, char** argv) {
    utils::configure_logging({utils::LogLevel::critical, std::nullopt, false});
    ::benchmark::Initialize(&argc, argv);
    if (::benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    return 0;
}

}  // namespace tallyhawk::bench
