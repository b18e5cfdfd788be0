// Finiteness checks of float settings and tables: a NaN or an infinity that
// reaches a kernel only turns whole rows into NaN, so the families refuse
// them with their own settings errors before any device work.
#pragma once

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <vector>

namespace velloquarin::cuda {

inline bool all_finite(std::initializer_list<double> values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

inline bool all_finite(const std::vector<double>& values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

inline bool positive_finite(double value) { return value > 0.0 && std::isfinite(value); }

}  // namespace velloquarin::cuda
