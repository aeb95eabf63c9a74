#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tallyhawk::data {

// The row filters that every history view and warehouse report applies: an inclusive range
// of day keys (YYYY-MM-DD, compared as text, which is calendar order) and a project.
struct UsageFilters {
    std::optional<std::string> since;
    std::optional<std::string> until;
    std::optional<std::string> project;  // the project path, or its last component
    bool descending = false;

    bool day_in_range(std::string_view day) const;
    bool project_matches(std::string_view path) const;
    bool any() const { return since || until || project; }
};

}  // namespace tallyhawk::data
