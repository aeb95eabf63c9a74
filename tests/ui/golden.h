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

// Compares a text with the fixture file tests/fixtures/<relative>. With
// TALLYHAWK_UPDATE_GOLDEN=1 the file is written instead, for review before it is committed;
// that run still fails, so an update never passes as a green run.
inline void expect_golden_file(const std::string& actual, const std::string& relative) {
    const auto path = fixture_path(relative);
    const std::string name = relative;
    if (const char* update = std::getenv("TALLYHAWK_UPDATE_GOLDEN");
        update != nullptr && std::string(update) == "1") {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << actual;
        ADD_FAILURE() << "golden " << name << " rewritten at " << path
                      << "; review it and run again without TALLYHAWK_UPDATE_GOLDEN";
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "missing golden file " << path;
    std::ostringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(actual, expected.str()) << "golden " << name;
}

// Compares screen lines with tests/fixtures/ui/<name>.txt.
inline void expect_golden(const std::vector<std::string>& lines, const std::string& name) {
    expect_golden_file(joined_lines(lines), "ui/" + name + ".txt");
}

}  // namespace tallyhawk::testing
