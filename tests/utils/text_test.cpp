#include "tallyhawk/utils/text.h"

#include <gtest/gtest.h>

#include <string>

namespace tallyhawk::utils {
namespace {

TEST(TextSearch, ContainsIgnoringCaseAtEveryPosition) {
    // The fast search tests eight positions at once: check matches at every offset, in every
    // letter case, at both ends and across the eight-byte steps, and near misses.
    const std::string needle = "limit reached";
    for (std::size_t prefix = 0; prefix < 20; ++prefix) {
        for (const std::string& form : {std::string("limit reached"), std::string("LIMIT REACHED"),
                                        std::string("Limit Reached")}) {
            for (std::size_t suffix : {0, 1, 9}) {
                const std::string text = std::string(prefix, 'x') + form + std::string(suffix, 'y');
                EXPECT_TRUE(contains_ignoring_case(text, needle)) << text;
            }
        }
        const std::string near = std::string(prefix, 'l') + "limit reachd limit_reached";
        EXPECT_FALSE(contains_ignoring_case(near, needle)) << near;
    }
    struct Case {
        std::string text;
        std::string needle;
        bool found;
    };
    const Case cases[] = {
        {"", "limit reached", false},
        {"limit reache", "limit reached", false},
        {"limit limit reached", "limit reached", true},
        {std::string(1000, 'd') + "limit reached", "limit reached", true},
        {"x<SYNTHETIC>", "<synthetic>", true},
        {"\x1csynthetic>", "<synthetic>", false},  // bytes that look alike after case folding
        {"anything", "", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(contains_ignoring_case(c.text, c.needle), c.found) << c.text;
    }
}

TEST(TextSearch, WordsStandOnTheirOwn) {
    struct Case {
        std::string text;
        bool found;
    };
    const Case cases[] = {
        {"Rate exceeded", true},
        {"rate-limited", true},
        {"(RATE)", true},
        {"separate accurate generated", false},
        {"rates", false},
        {"rate_limit", false},
        {"accurate, then rate", true},  // a later match counts when an earlier one is inside a word
        {"ra", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(contains_word_ignoring_case(c.text, "rate"), c.found) << c.text;
    }
}

}  // namespace
}  // namespace tallyhawk::utils
