// Small index arithmetic of the grid, shared by the spreading paths.
#ifndef LUMATRA_GRID_INDEX_H
#define LUMATRA_GRID_INDEX_H

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace lumatra {

// ceil and floor of a value well inside the range of an int (grid
// positions lie within a kernel's width of 0 .. M), without a library call
// on processors that have no rounding instruction in the baseline.
inline int32_t ceil_i(float x) {
    const int32_t t = int32_t(x);
    return float(t) < x ? t + 1 : t;
}
inline int32_t floor_i(float x) {
    const int32_t t = int32_t(x);
    return float(t) > x ? t - 1 : t;
}

// Runs [first, last] of indices sorted and merged where they overlap or
// touch, into `out` (cleared first); `runs` is sorted in place.
inline void merge_runs(std::vector<std::pair<int32_t, int32_t>> *runs,
                       std::vector<std::pair<int32_t, int32_t>> *out) {
    std::sort(runs->begin(), runs->end());
    out->clear();
    for (const auto &r : *runs) {
        if (!out->empty() && r.first <= out->back().second + 1)
            out->back().second = std::max(out->back().second, r.second);
        else
            out->push_back(r);
    }
}

}  // namespace lumatra

#endif
