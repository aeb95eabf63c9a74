/*
 * Suggests near names for a mistyped one. edit_distance counts case-insensitive single-character
 * edits using one rolling row. distance_to also tries the last part of a slash-separated name.
 * closest_names filters candidates by the limit, sorts them stably by distance and keeps those
 * within one edit of the nearest.
 */
#include "tallyhawk/utils/closest_names.h"

#include <algorithm>
#include <cctype>
#include <numeric>
#include <utility>

namespace tallyhawk::utils {

namespace {

char folded(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// For "Warsaw" against "Europe/Warsaw", the whole name costs 7 edits and the last part costs 0 +
// 1, so 1 wins. A trailing "/" leaves an empty last part, which costs the wanted length plus one.
std::size_t distance_to(std::string_view wanted, std::string_view candidate) {
    std::size_t best = edit_distance(wanted, candidate);
    const auto slash = candidate.rfind('/');
    if (slash != std::string_view::npos) {
        best = std::min(best, edit_distance(wanted, candidate.substr(slash + 1)) + 1);
    }
    return best;
}

}  // namespace

// row[j] holds the distance from the first i letters of a to the first j of b. diagonal keeps the
// previous row's row[j-1] before it is overwritten. Memory grows with b only. For "Warsaw" and
// "warsaw", folding makes every substitution free, giving 0.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    std::iota(row.begin(), row.end(), std::size_t{0});
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            const std::size_t substitution =
                diagonal + (folded(a[i - 1]) == folded(b[j - 1]) ? 0 : 1);
            row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::vector<std::string> closest_names(std::string_view wanted,
                                       const std::vector<std::string>& candidates,
                                       std::size_t count, std::size_t max_distance) {
    std::vector<std::pair<std::size_t, std::size_t>> ranked;  // distance, index
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const std::size_t distance = distance_to(wanted, candidates[i]);
        if (distance <= max_distance) {
            ranked.emplace_back(distance, i);
        }
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<std::string> names;
    // Distances 3, 1, 2, 1 with count 3 sort to candidates 1, 3, 2, 0 and give a cutoff of 1 + 1,
    // so 1, 3 and 2 are returned. The size test comes first, so front() is never read on an empty
    // list.
    for (std::size_t k = 0;
         k < ranked.size() && names.size() < count && ranked[k].first <= ranked.front().first + 1;
         ++k) {
        names.push_back(candidates[ranked[k].second]);
    }
    return names;
}

}  // namespace tallyhawk::utils
