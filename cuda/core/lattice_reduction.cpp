// Greedy reduction of a lattice basis by integer row operations.
#include "cuda/core/lattice_reduction.h"

#include <algorithm>
#include <cmath>

namespace velloquarin::cuda {

namespace {

// A greedy reduction of a three-dimensional basis settles in a handful of passes.
constexpr int kMaxReductionPasses = 64;
// Coefficients of a basis change stay exact in doubles and far from int64 overflow.
constexpr double kMaxReductionCoefficient = 1099511627776.0;  // 2^40
// A reduction step must shorten a row by more than rounding.
constexpr double kReductionGain = 1e-9;

double dot3(const double* x, const double* y) { return x[0] * y[0] + x[1] * y[1] + x[2] * y[2]; }

}  // namespace

void combine_rows(const double* cell, const std::int64_t* change, double* rows) {
    for (int k = 0; k < 3; ++k) {
        for (int d = 0; d < 3; ++d) {
            rows[3 * k + d] = static_cast<double>(change[3 * k]) * cell[d] +
                              static_cast<double>(change[3 * k + 1]) * cell[3 + d] +
                              static_cast<double>(change[3 * k + 2]) * cell[6 + d];
        }
    }
}

namespace {

// Row `target` of the change minus x times row `first` and y times row
// `second`, when the coefficients stay small; false (nothing changed) else.
bool subtract_rows(std::int64_t* change, int target, int first, double x, int second, double y) {
    for (int l = 0; l < 3; ++l) {
        const double entry = static_cast<double>(change[3 * target + l]) -
                             x * static_cast<double>(change[3 * first + l]) -
                             y * static_cast<double>(change[3 * second + l]);
        if (!(std::fabs(entry) <= kMaxReductionCoefficient)) {
            return false;
        }
    }
    for (int l = 0; l < 3; ++l) {
        change[3 * target + l] -= static_cast<std::int64_t>(x) * change[3 * first + l] +
                                  static_cast<std::int64_t>(y) * change[3 * second + l];
    }
    return true;
}

// Shortens row 2 by the lattice point of rows 0 and 1 nearest to it (among
// the roundings of the real coefficients), row 1 by the multiple of row 0
// nearest to it; true when a row got shorter.
bool shorten_rows(const double* cell, std::int64_t* change) {
    double rows[9];
    combine_rows(cell, change, rows);
    const double* r0 = rows;
    const double* r1 = rows + 3;
    const double* r2 = rows + 6;
    bool shorter = false;
    const double x1 = std::nearbyint(dot3(r1, r0) / dot3(r0, r0));
    if (x1 != 0.0 && std::fabs(x1) <= kMaxReductionCoefficient) {
        double candidate[3];
        for (int d = 0; d < 3; ++d) {
            candidate[d] = r1[d] - x1 * r0[d];
        }
        if (dot3(candidate, candidate) < (1.0 - kReductionGain) * dot3(r1, r1) &&
            subtract_rows(change, 1, 0, x1, 0, 0.0)) {
            return true;
        }
    }
    const double g00 = dot3(r0, r0);
    const double g01 = dot3(r0, r1);
    const double g11 = dot3(r1, r1);
    const double det = g00 * g11 - g01 * g01;
    const double d0 = dot3(r2, r0);
    const double d1 = dot3(r2, r1);
    const double x = (d0 * g11 - d1 * g01) / det;
    const double y = (d1 * g00 - d0 * g01) / det;
    if (!std::isfinite(x) || !std::isfinite(y)) {
        return false;
    }
    double best = dot3(r2, r2);
    double best_x = 0.0;
    double best_y = 0.0;
    for (const double cx : {std::floor(x), std::ceil(x)}) {
        for (const double cy : {std::floor(y), std::ceil(y)}) {
            double candidate[3];
            for (int d = 0; d < 3; ++d) {
                candidate[d] = r2[d] - cx * r0[d] - cy * r1[d];
            }
            const double length = dot3(candidate, candidate);
            if (length < (1.0 - kReductionGain) * best) {
                best = length;
                best_x = cx;
                best_y = cy;
            }
        }
    }
    if ((best_x != 0.0 || best_y != 0.0) && std::fabs(best_x) <= kMaxReductionCoefficient &&
        std::fabs(best_y) <= kMaxReductionCoefficient) {
        shorter = subtract_rows(change, 2, 0, best_x, 1, best_y);
    }
    return shorter;
}

// Rows of the change in order of the length of their combined rows.
void sort_rows_by_length(const double* cell, std::int64_t* change) {
    double rows[9];
    combine_rows(cell, change, rows);
    int order[3] = {0, 1, 2};
    std::stable_sort(order, order + 3,
                     [&](int x, int y) { return dot3(rows + 3 * x, rows + 3 * x) < dot3(rows + 3 * y, rows + 3 * y); });
    std::int64_t sorted[9];
    for (int k = 0; k < 3; ++k) {
        std::copy(change + 3 * order[k], change + 3 * order[k] + 3, sorted + 3 * k);
    }
    std::copy(sorted, sorted + 9, change);
}

}  // namespace

void reduce_basis(const double* cell, std::int64_t* change) {
    std::fill(change, change + 9, 0);
    change[0] = change[4] = change[8] = 1;
    for (int pass = 0; pass < kMaxReductionPasses; ++pass) {
        sort_rows_by_length(cell, change);
        if (!shorten_rows(cell, change)) {
            return;
        }
    }
}

}  // namespace velloquarin::cuda
