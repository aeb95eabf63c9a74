#include "tallyhawk/data/usage_filters.h"

namespace tallyhawk::data {

namespace {

// The path's last component; separators of either kind, trailing ones ignored.
std::string_view last_component(std::string_view path) {
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) {
        path.remove_suffix(1);
    }
    const auto slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool UsageFilters::day_in_range(std::string_view day) const {
    return (!since || day >= *since) && (!until || day <= *until);
}

bool UsageFilters::project_matches(std::string_view path) const {
    return !project || path == *project || last_component(path) == *project;
}

}  // namespace tallyhawk::data
