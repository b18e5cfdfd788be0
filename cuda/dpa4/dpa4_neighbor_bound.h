// The neighbors per atom a "DPA4" pass takes, and the refusals of batches
// beyond them: on the host from the lattices alone, before any device work,
// and from the graph's longest row, before the network's work.
#pragma once

#include <cstdint>

#include "cuda/core/structure_batch.h"

namespace velloquarin::cuda {

// One thread per atom walks its row in the attention kernel, ~1,400 multiply-adds per neighbor and block: 4,096
// neighbors are 6e6 steps (4 ms of a 1.5 GHz GPU thread); diamond's rows at a 9 A cutoff hold about 540.
constexpr std::int64_t dpa4_max_neighbors = 4096;

// At most `cap` + 1: the neighbors within `cutoff` that every atom of a
// periodic structure of `atoms` atoms in `cell` has at least, from its
// lattice alone (its own translates, and those of each other atom that any
// offset keeps in reach). 0 for a singular cell or one whose lattice cannot
// be counted.
std::int64_t fewest_periodic_neighbors(const double* cell, std::int64_t atoms, double cutoff, std::int64_t cap);

// Refuses a batch with a periodic structure whose atoms have more than
// dpa4_max_neighbors neighbors within `cutoff` whatever their positions.
void check_dpa4_lattice_neighbors(const StructureBatch& batch, double cutoff);

// Refuses a graph with a row longer than dpa4_max_neighbors.
void check_dpa4_row_length(std::int64_t max_row_length);

}  // namespace velloquarin::cuda
