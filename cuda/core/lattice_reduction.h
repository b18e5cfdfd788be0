// Reduction of a lattice basis (rows of a 3 x 3 cell) to short, nearly
// orthogonal rows of the same lattice, shared by the neighbor graphs and the
// NEP expansion.
#pragma once

#include <cstdint>

namespace velloquarin::cuda {

// Rows of `cell` (row-major, lattice vectors as rows) under an integer basis
// change, rows[k] = sum_l change[3k + l] * cell row l, each within rounding
// of its own length of the exact sum: the plain float64 sums where they are
// that close (so a change that always combined soundly keeps its rows bit for
// bit), the exact sums rounded where the products are so much longer than the
// row that the plain sums would have rounded it away. False when a product or
// a row is not finite.
bool combine_rows(const double* cell, const std::int64_t* change, double* rows);

// Greedy (Lagrange-style) reduction of the cell's rows: the integer,
// unimodular change of basis to short, nearly orthogonal rows of the same
// lattice (identity when the rows cannot be shortened). A strongly sheared
// basis of a cubic lattice reduces to the cube. True when the reduction
// settled; false when it did not (a step would need a coefficient beyond
// 2^40, or the passes ran out), and then `change` is only partly reduced.
bool reduce_basis(const double* cell, std::int64_t* change);

// A reduced basis of a cell's lattice and its rows.
struct LatticeFrame {
    std::int64_t change[9];  // row k = sum_l change[3k + l] * cell row l
    double rows[9];
};

// Whether a basis change is the identity (the given rows kept).
bool is_identity_change(const std::int64_t* change);

// The one rule by which the graphs and the NEP expansion take a reduced
// basis: only when the reduction settled and its rows are those of the
// given lattice (combine_rows). False else: the caller keeps the given basis.
bool reduced_lattice_frame(const double* cell, LatticeFrame& frame);

}  // namespace velloquarin::cuda
