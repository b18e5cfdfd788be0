#include "cuda/dpa4/dpa4_neighbor_bound.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "cuda/core/lattice_reduction.h"
#include "cuda/graph/neighbor_graph.h"

namespace velloquarin::cuda {

namespace {

// Translates within a millionth of the cutoff of its edge are not counted, so
// no rounding of a pair vector can take away one that is.
constexpr double kCutoffMargin = 1e-6;
// Lines of a lattice count, each counted in closed form: a millisecond at most.
// A reduced basis reaches a count of 4,097 points in a few thousand.
constexpr std::int64_t kMaxCountedLines = std::int64_t{1} << 16;
// Beyond 2^52 lattice points along one line a count is no longer exact in float64.
constexpr double kMaxLinePoints = 4503599627370496.0;

[[noreturn]] void refuse_neighbors() {
    throw std::invalid_argument("DPA4 batch has an atom with more than " + std::to_string(dpa4_max_neighbors) +
                                " neighbors within rcut");
}

double dot3(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// 0, 1, -1, 2, -2, ...: lines from the middle out, so that a count stopped
// early holds the longest ones.
std::int64_t centered(std::int64_t step) { return step % 2 == 1 ? (step + 1) / 2 : -(step / 2); }

// The lattice points x + k * row (k an integer) no longer than radius; -1
// when there are too many to count exactly.
std::int64_t points_on_line(const double* x, const double* row, double radius) {
    const double a = dot3(row, row);
    const double h = dot3(x, row);
    const double disc = h * h - a * (dot3(x, x) - radius * radius);
    if (!(disc >= 0.0)) {
        return 0;
    }
    const double root = std::sqrt(disc);
    const double low = std::ceil((-h - root) / a);
    const double high = std::floor((-h + root) / a);
    if (!(high - low < kMaxLinePoints)) {
        return std::isfinite(high - low) ? -1 : 0;
    }
    return high < low ? 0 : static_cast<std::int64_t>(high - low) + 1;
}

struct Lattice {
    double rows[9];
    double inverse[9];  // column d is the reciprocal vector of row d
};

// Vectors of the lattice no longer than `radius`, the zero vector among
// them, counted up to cap + 1: along its shortest row in closed form, line
// by line over the coefficients of the other two (at most kMaxCountedLines
// lines, the count so far standing for the rest).
std::int64_t lattice_points_within(const Lattice& lattice, double radius, std::int64_t cap) {
    if (radius < 0.0) {
        return 0;
    }
    int along = 0;
    for (int d = 1; d < 3; ++d) {
        if (dot3(lattice.rows + 3 * d, lattice.rows + 3 * d) <
            dot3(lattice.rows + 3 * along, lattice.rows + 3 * along)) {
            along = d;
        }
    }
    const int first = along == 0 ? 1 : 0;
    const int second = along == 2 ? 1 : 2;
    const auto coefficient_range = [&](int d) {
        const double* in = lattice.inverse;
        const double reach = radius * std::sqrt(in[d] * in[d] + in[3 + d] * in[3 + d] + in[6 + d] * in[6 + d]);
        return static_cast<std::int64_t>(std::min(std::floor(reach), static_cast<double>(kMaxCountedLines)));
    };
    const std::int64_t first_steps = 2 * coefficient_range(first) + 1;
    const std::int64_t second_steps = 2 * coefficient_range(second) + 1;
    const double* p = lattice.rows + 3 * first;
    const double* q = lattice.rows + 3 * second;
    std::int64_t lines = 0;
    std::int64_t count = 0;
    for (std::int64_t s = 0; s < first_steps && lines < kMaxCountedLines; ++s) {
        const double i = static_cast<double>(centered(s));
        for (std::int64_t t = 0; t < second_steps && lines < kMaxCountedLines; ++t, ++lines) {
            const double j = static_cast<double>(centered(t));
            const double x[3] = {i * p[0] + j * q[0], i * p[1] + j * q[1], i * p[2] + j * q[2]};
            const std::int64_t points = points_on_line(x, lattice.rows + 3 * along, radius);
            if (points < 0 || points > cap - count) {
                return cap + 1;
            }
            count += points;
        }
    }
    return count;
}

// Half the longest diagonal of the cell: every point lies that close to a lattice point.
double covering_radius(const double* rows) {
    double longest = 0.0;
    for (const double b : {1.0, -1.0}) {
        for (const double c : {1.0, -1.0}) {
            double diagonal[3];
            for (int k = 0; k < 3; ++k) {
                diagonal[k] = rows[k] + b * rows[3 + k] + c * rows[6 + k];
            }
            longest = std::max(longest, dot3(diagonal, diagonal));
        }
    }
    return 0.5 * std::sqrt(longest);
}

}  // namespace

std::int64_t fewest_periodic_neighbors(const double* cell, std::int64_t atoms, double cutoff, std::int64_t cap) {
    if (atoms < 1) {
        return 0;
    }
    // The reduced basis, where it is sound, has the short rows the count runs along.
    Lattice lattice;
    LatticeFrame frame;
    std::copy(cell, cell + 9, lattice.rows);
    if (reduced_lattice_frame(cell, frame)) {
        std::copy(frame.rows, frame.rows + 9, lattice.rows);
    }
    if (!invert3x3(lattice.rows, lattice.inverse)) {
        return 0;
    }
    const double radius = cutoff * (1.0 - kCutoffMargin);
    // An atom's own translates, and for each other atom those that a lattice
    // point within the covering radius of it keeps within the cutoff.
    const std::int64_t own = lattice_points_within(lattice, radius, cap + 1) - 1;
    const std::int64_t per_other = lattice_points_within(lattice, radius - covering_radius(lattice.rows), cap);
    const std::int64_t others = atoms - 1;
    if (own > cap || (per_other > 0 && others > (cap - own) / per_other)) {
        return cap + 1;
    }
    return own + others * per_other;
}

void check_dpa4_lattice_neighbors(const StructureBatch& batch, double cutoff) {
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        if (batch.pbc[3 * s] != 1) {
            continue;
        }
        const std::int64_t atoms = batch.offsets[s + 1] - batch.offsets[s];
        if (fewest_periodic_neighbors(batch.cells + 9 * s, atoms, cutoff, dpa4_max_neighbors) > dpa4_max_neighbors) {
            refuse_neighbors();
        }
    }
}

void check_dpa4_row_length(std::int64_t max_row_length) {
    if (max_row_length > dpa4_max_neighbors) {
        refuse_neighbors();
    }
}

}  // namespace velloquarin::cuda
