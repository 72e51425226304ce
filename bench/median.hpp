#pragma once

#include <algorithm>
#include <vector>

namespace kalmora::bench {

// The middle of the runs: one disturbed run moves it less than the mean or the best.
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace kalmora::bench
