#include "targets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tallyhawk::fuzz {
namespace {

namespace fs = std::filesystem;

const fs::path CORPUS_DIR = TALLYHAWK_FUZZ_CORPUS_DIR;

std::string read_input(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<fs::path> inputs_of(std::string_view target) {
    std::vector<fs::path> inputs;
    std::error_code error;
    for (const auto& item : fs::directory_iterator(CORPUS_DIR / target, error)) {
        if (item.is_regular_file()) {
            inputs.push_back(item.path());
        }
    }
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

class CorpusReplay : public ::testing::TestWithParam<Target> {};

// Every committed input (the seeds and each crash found so far) goes through the same
// function the fuzz program calls, so a fixed crash shows up here, under the normal build and
// the sanitizer build, should it come back.
TEST_P(CorpusReplay, RunsEveryCommittedInput) {
    const Target& target = GetParam();
    const std::vector<fs::path> inputs = inputs_of(target.name);
    ASSERT_FALSE(inputs.empty()) << "no seed corpus in " << (CORPUS_DIR / target.name);
    for (const fs::path& input : inputs) {
        SCOPED_TRACE(input.string());
        EXPECT_NO_THROW(target.run(read_input(input)));
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, CorpusReplay,
                         ::testing::ValuesIn(std::vector<Target>(all_targets().begin(),
                                                                 all_targets().end())),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(CorpusDirectories, EachBelongsToATarget) {
    for (const auto& item : fs::directory_iterator(CORPUS_DIR)) {
        EXPECT_NE(find_target(item.path().filename().string()), nullptr)
            << "corpus without a target: " << item.path();
    }
}

}  // namespace
}  // namespace tallyhawk::fuzz
