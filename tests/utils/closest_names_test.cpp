/*
 * Checks edit_distance and closest_names against fixed tables of cases. The distance must ignore
 * letter case and be the same in both argument orders. closest_names must return zone names
 * nearest first, cut to the requested count.
 */
#include "tallyhawk/utils/closest_names.h"

#include <gtest/gtest.h>

namespace tallyhawk::utils {
namespace {

using Names = std::vector<std::string>;

TEST(EditDistance, CountsEditsIgnoringLetterCase) {
    struct Case {
        std::string a, b;
        std::size_t distance;
    };
    const std::vector<Case> cases = {
        {"", "", 0},
        {"plan", "", 4},
        {"", "plan", 4},
        {"--pla", "--plan", 1},
        {"Europe/WARSAW", "europe/warsaw", 0},
        {"kitten", "sitting", 3},
        {"flaw", "lawn", 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(edit_distance(c.a, c.b), c.distance) << c.a << " / " << c.b;
        // Swapping the arguments must give the same count, so each pair also checks symmetry. For
        // example, an empty text against "plan" costs 4 insertions one way and 4 deletions the
        // other.
        EXPECT_EQ(edit_distance(c.b, c.a), c.distance) << c.b << " / " << c.a;
    }
}

TEST(ClosestNames, NearestFirstWithinTheLimit) {
    const Names zones = {"Europe/Paris", "Europe/Warsaw", "Europe/Vienna", "America/New_York",
                         "UTC"};
    struct Case {
        std::string wanted;
        std::size_t count;
        Names expected;
    };
    const std::vector<Case> cases = {
        {"europe/warsaw", 3, {"Europe/Warsaw"}},
        {"Warsaw", 3, {"Europe/Warsaw"}},  // by its last part
        {"New York", 1, {"America/New_York"}},
        {"Europe/Warsw", 2, {"Europe/Warsaw"}},  // Europe/Paris is three edits away
        {"Europe/Pari", 3, {"Europe/Paris"}},
        {"utc", 3, {"UTC"}},
        {"Mars/Phobos", 3, {}},
    };
    for (const auto& c : cases) {
        // Every case passes 3 as the last argument. "Mars/Phobos" expects an empty list, so no
        // name is returned when no candidate is near enough.
        EXPECT_EQ(closest_names(c.wanted, zones, c.count, 3), c.expected) << c.wanted;
    }
    // Ties keep the candidates' order; the count cuts the list.
    EXPECT_EQ(closest_names("ab", {"ax", "xb", "ab"}, 2, 1), (Names{"ab", "ax"}));
}

}  // namespace
}  // namespace tallyhawk::utils
