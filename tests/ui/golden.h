#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_home.h"

namespace tallyhawk::testing {

// Screen lines joined by line breaks, one per line, as the golden files hold them.
inline std::string joined_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line;
        text += '\n';
    }
    return text;
}

// Compares screen lines with tests/fixtures/ui/<name>.txt. With TALLYHAWK_UPDATE_GOLDEN=1
// the file is written instead, for review before it is committed.
inline void expect_golden(const std::vector<std::string>& lines, const std::string& name) {
    const auto path = fixture_path("ui/" + name + ".txt");
    const std::string actual = joined_lines(lines);
    if (const char* update = std::getenv("TALLYHAWK_UPDATE_GOLDEN");
        update != nullptr && std::string(update) == "1") {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << actual;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "missing golden file " << path;
    std::ostringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(actual, expected.str()) << "golden " << name;
}

}  // namespace tallyhawk::testing
