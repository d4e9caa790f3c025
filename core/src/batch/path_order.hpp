// Path order and path equality of the batch: component by component, each component compared as
// bytes. Repeated separators and "." components inside a path do not matter.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::detail {

// Negative, zero or positive as `a` sorts before, equal to or after `b`. The root sorts before
// everything; a path whose components are a prefix of the other's comes first. Allocation-free.
int compare_paths(std::string_view a, std::string_view b);

// The components of `path` in that view: "/" for the root, then the names (a leading "." and
// ".." included). The views point into `path`.
std::vector<std::string_view> path_components(std::string_view path);

// Joins components as path_components gives them back into a path text ("/" root kept).
std::string join_components(const std::vector<std::string_view>& components);

inline bool path_less(std::string_view a, std::string_view b) { return compare_paths(a, b) < 0; }
inline bool path_equal(std::string_view a, std::string_view b) { return compare_paths(a, b) == 0; }

}  // namespace velmora::detail
