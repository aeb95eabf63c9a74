/*
 * Checks UsageFilters. The since and until days bound the range inclusively at both ends, and a
 * default filter accepts any day and reports through any() that no filter is set. A plain project
 * name matches a path whose last component equals it, with a trailing slash or backslash
 * separators allowed. A project given as a full path must equal the path.
 */
#include "tallyhawk/data/usage_filters.h"

#include <gtest/gtest.h>

namespace tallyhawk::data {
namespace {

TEST(UsageFilters, DayRangeIsInclusiveAndProjectsMatchPathOrLastComponent) {
    UsageFilters filters;
    filters.since = "2026-12-01";
    filters.until = "2026-12-31";
    struct DayCase {
        const char* day;
        bool in;
    };
    for (const auto& c : {DayCase{"2026-11-30", false}, DayCase{"2026-12-01", true},
                          DayCase{"2026-12-31", true}, DayCase{"2027-01-01", false}}) {
        EXPECT_EQ(filters.day_in_range(c.day), c.in) << c.day;
    }
    EXPECT_TRUE(UsageFilters{}.day_in_range("1999-01-01"));
    EXPECT_FALSE(UsageFilters{}.any());

    filters.project = "app";
    struct ProjectCase {
        const char* path;
        bool matches;
    };
    // "/work/app2" shows that matching compares whole components, not prefixes. "/app/work" shows
    // that only the last component counts.
    for (const auto& c : {ProjectCase{"/work/app", true}, ProjectCase{"/work/app/", true},
                          ProjectCase{"C:\\work\\app", true}, ProjectCase{"app", true},
                          ProjectCase{"/work/app2", false}, ProjectCase{"/app/work", false},
                          ProjectCase{"", false}}) {
        EXPECT_EQ(filters.project_matches(c.path), c.matches) << c.path;
    }
    filters.project = "/work/app";
    EXPECT_TRUE(filters.project_matches("/work/app"));
    // Once the filter contains a path, a matching last component alone is not enough.
    EXPECT_FALSE(filters.project_matches("/other/app"));
}

}  // namespace
}  // namespace tallyhawk::data
