// Reduction of a lattice basis (rows of a 3 x 3 cell) to short, nearly
// orthogonal rows of the same lattice, shared by the neighbor graphs and the
// NEP expansion.
#pragma once

#include <cstdint>

namespace velloquarin::cuda {

// Rows of `cell` (row-major, lattice vectors as rows) under an integer basis
// change: rows[k] = sum_l change[3k + l] * cell row l.
void combine_rows(const double* cell, const std::int64_t* change, double* rows);

// Greedy (Lagrange-style) reduction of the cell's rows: the integer,
// unimodular change of basis to short, nearly orthogonal rows of the same
// lattice (identity when the rows cannot be shortened). A strongly sheared
// basis of a cubic lattice reduces to the cube. Coefficients stay at most
// 2^40: a step that would need larger ones is not taken.
void reduce_basis(const double* cell, std::int64_t* change);

}  // namespace velloquarin::cuda
