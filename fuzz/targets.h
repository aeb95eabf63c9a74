#pragma once

// The fuzz targets: one function per input format that reaches us from outside. The
// libFuzzer programs and the corpus replay test call the same functions, so an input that
// once crashed keeps being run by every test run.

#include <span>
#include <string_view>

namespace tallyhawk::fuzz {

// Feeds one input to the code under test. Every failure that code is meant to report
// (a refused file, a malformed record) is absorbed; anything else that escapes, and every
// crash or sanitizer report, is a finding.
using TargetFunction = void (*)(std::string_view input);

struct Target {
    std::string_view name;  // also the directory of its corpus, fuzz/corpus/<name>
    TargetFunction run;
};

std::span<const Target> all_targets();

// The target called `name`, or nullptr.
const Target* find_target(std::string_view name);

}  // namespace tallyhawk::fuzz
