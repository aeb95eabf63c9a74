#pragma once

namespace tallyhawk::bench {

// The main of a benchmark program: logging silenced (the generated trees' broken lines would
// fill the report with warnings), then Google Benchmark with the command line.
int run_benchmarks(int argc, char** argv);

}  // namespace tallyhawk::bench
