// Greedy reduction of a lattice basis by exact integer row operations.
#include "cuda/core/lattice_reduction.h"

#include <algorithm>
#include <cmath>

namespace velloquarin::cuda {

namespace {

// A greedy reduction of a three-dimensional basis settles in a handful of
// passes (one step each): a cube given with rows of 8e9 A in 15. A pass
// costs about a microsecond; the limit only stops one that does not settle.
constexpr int kMaxReductionPasses = 256;
// Coefficients of a basis change stay exact in doubles and far from int64
// overflow (a product of two fits __int128 many times over).
constexpr std::int64_t kMaxReductionCoefficient = std::int64_t{1} << 40;
// A reduction step must shorten a row by more than rounding.
constexpr double kReductionGain = 1e-9;
// The plain float64 sums of a row are kept while they are this close to the
// exact sum, relative to the row's largest entry. They round by about 1e-16
// of the products, so this keeps every change whose products are up to about
// 1e5 times as long as the row they make; frames that came out wrong had
// products 1e12 and more times as long as their rows.
constexpr double kRowRoundingTolerance = 1e-10;

double dot3(const double* x, const double* y) { return x[0] * y[0] + x[1] * y[1] + x[2] * y[2]; }

// a + b = sum + error exactly (Knuth's two-sum).
void two_sum(double a, double b, double& sum, double& error) {
    sum = a + b;
    const double b_part = sum - a;
    error = (a - (sum - b_part)) + (b - b_part);
}

// An exact sum of a few doubles as a non-overlapping expansion (components
// in increasing magnitude, zeros dropped), grown one term at a time.
class ExactSum {
public:
    void add(double term) {
        int kept = 0;
        for (int i = 0; i < size_; ++i) {
            double error = 0.0;
            two_sum(term, parts_[i], term, error);
            if (error != 0.0) {
                parts_[kept++] = error;
            }
        }
        if (term != 0.0) {
            parts_[kept++] = term;
        }
        size_ = kept;
    }

    // The sum to within about one rounding of itself: the components,
    // smallest first.
    double value() const {
        double sum = 0.0;
        for (int i = 0; i < size_; ++i) {
            sum += parts_[i];
        }
        return sum;
    }

private:
    // Three products, their three errors and one more term: at most 7 parts.
    double parts_[8] = {};
    int size_ = 0;
};

// sum_l change[l] * column entries as an exact sum: each product split into
// its rounded value and its error (exact while the product neither
// overflows nor underflows; the coefficients are exact in doubles).
ExactSum exact_row_entry(const double* cell, const std::int64_t* change, int d) {
    ExactSum sum;
    for (int l = 0; l < 3; ++l) {
        const double coefficient = static_cast<double>(change[l]);
        const double product = coefficient * cell[3 * l + d];
        sum.add(product);
        sum.add(std::fma(coefficient, cell[3 * l + d], -product));
    }
    return sum;
}

}  // namespace

bool combine_rows(const double* cell, const std::int64_t* change, double* rows) {
    for (int k = 0; k < 3; ++k) {
        const std::int64_t* coefficients = change + 3 * k;
        double plain[3];
        double exact[3];
        double error[3];
        double length = 0.0;
        for (int d = 0; d < 3; ++d) {
            plain[d] = static_cast<double>(coefficients[0]) * cell[d] +
                       static_cast<double>(coefficients[1]) * cell[3 + d] +
                       static_cast<double>(coefficients[2]) * cell[6 + d];
            if (!std::isfinite(plain[d])) {
                return false;
            }
            ExactSum sum = exact_row_entry(cell, coefficients, d);
            exact[d] = sum.value();
            sum.add(-plain[d]);
            error[d] = sum.value();
            length = std::max(length, std::fabs(exact[d]));
        }
        const bool plain_is_close =
            std::max({std::fabs(error[0]), std::fabs(error[1]), std::fabs(error[2])}) <= kRowRoundingTolerance * length;
        std::copy(plain_is_close ? plain : exact, (plain_is_close ? plain : exact) + 3, rows + 3 * k);
    }
    return true;
}

namespace {

// How a pass of the reduction ended.
enum class ReductionStep { shortened, settled, blocked };

bool within_coefficient_bound(double x) { return std::fabs(x) <= static_cast<double>(kMaxReductionCoefficient); }

// Row `target` of the change minus x times row `first` and y times row
// `second`, computed exactly; false (nothing changed) when an entry would
// pass the coefficient bound.
bool subtract_rows(std::int64_t* change, int target, int first, double x, int second, double y) {
    const auto ix = static_cast<__int128>(x);
    const auto iy = static_cast<__int128>(y);
    __int128 entries[3];
    for (int l = 0; l < 3; ++l) {
        entries[l] = change[3 * target + l] - ix * change[3 * first + l] - iy * change[3 * second + l];
        if (entries[l] > kMaxReductionCoefficient || entries[l] < -kMaxReductionCoefficient) {
            return false;
        }
    }
    for (int l = 0; l < 3; ++l) {
        change[3 * target + l] = static_cast<std::int64_t>(entries[l]);
    }
    return true;
}

// One greedy step: shortens row 1 by the multiple of row 0 nearest to it,
// else row 2 by the lattice point of rows 0 and 1 nearest to it (among the
// roundings of the real coefficients). Blocked when the step that would
// shorten a row needs a coefficient beyond the bound, or the rows are not
// finite or independent.
ReductionStep shorten_rows(const double* cell, std::int64_t* change) {
    double rows[9];
    if (!combine_rows(cell, change, rows)) {
        return ReductionStep::blocked;
    }
    const double* r0 = rows;
    const double* r1 = rows + 3;
    const double* r2 = rows + 6;
    const double x1 = std::nearbyint(dot3(r1, r0) / dot3(r0, r0));
    if (!std::isfinite(x1)) {
        return ReductionStep::blocked;
    }
    if (x1 != 0.0) {
        double candidate[3];
        for (int d = 0; d < 3; ++d) {
            candidate[d] = r1[d] - x1 * r0[d];
        }
        if (dot3(candidate, candidate) < (1.0 - kReductionGain) * dot3(r1, r1)) {
            return within_coefficient_bound(x1) && subtract_rows(change, 1, 0, x1, 0, 0.0) ? ReductionStep::shortened
                                                                                           : ReductionStep::blocked;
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
        return ReductionStep::blocked;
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
    if (best_x == 0.0 && best_y == 0.0) {
        return ReductionStep::settled;
    }
    return within_coefficient_bound(best_x) && within_coefficient_bound(best_y) &&
                   subtract_rows(change, 2, 0, best_x, 1, best_y)
               ? ReductionStep::shortened
               : ReductionStep::blocked;
}

// Rows of the change in order of the length of their combined rows; false
// when they cannot be combined.
bool sort_rows_by_length(const double* cell, std::int64_t* change) {
    double rows[9];
    if (!combine_rows(cell, change, rows)) {
        return false;
    }
    int order[3] = {0, 1, 2};
    std::stable_sort(order, order + 3,
                     [&](int x, int y) { return dot3(rows + 3 * x, rows + 3 * x) < dot3(rows + 3 * y, rows + 3 * y); });
    std::int64_t sorted[9];
    for (int k = 0; k < 3; ++k) {
        std::copy(change + 3 * order[k], change + 3 * order[k] + 3, sorted + 3 * k);
    }
    std::copy(sorted, sorted + 9, change);
    return true;
}

}  // namespace

bool reduce_basis(const double* cell, std::int64_t* change) {
    std::fill(change, change + 9, 0);
    change[0] = change[4] = change[8] = 1;
    for (int pass = 0; pass < kMaxReductionPasses; ++pass) {
        if (!sort_rows_by_length(cell, change)) {
            return false;
        }
        switch (shorten_rows(cell, change)) {
            case ReductionStep::shortened:
                break;
            case ReductionStep::settled:
                return true;
            case ReductionStep::blocked:
                return false;
        }
    }
    return false;
}

bool is_identity_change(const std::int64_t* change) {
    for (int k = 0; k < 9; ++k) {
        if (change[k] != (k % 4 == 0 ? 1 : 0)) {
            return false;
        }
    }
    return true;
}

bool reduced_lattice_frame(const double* cell, LatticeFrame& frame) {
    return reduce_basis(cell, frame.change) && combine_rows(cell, frame.change, frame.rows);
}

}  // namespace velloquarin::cuda
