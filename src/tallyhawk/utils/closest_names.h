#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tallyhawk::utils {

// The number of single-character insertions, deletions and substitutions that turn `a` into
// `b`, ignoring ASCII letter case.
std::size_t edit_distance(std::string_view a, std::string_view b);

// Up to `count` of `candidates` closest to `wanted`, nearest first (ties in the candidates'
// order), none further than `max_distance` edits nor more than one edit further than the
// nearest (a near match is not buried under far ones). A name with "/" is also measured by its
// last part, one edit further, so that "Warsaw" finds "Europe/Warsaw".
std::vector<std::string> closest_names(std::string_view wanted,
                                       const std::vector<std::string>& candidates,
                                       std::size_t count, std::size_t max_distance);

}  // namespace tallyhawk::utils
