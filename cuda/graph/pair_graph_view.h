// The pair graph as kernels read it: the batch's atomic numbers and the CSR
// rows of a NeighborGraph, read-only. Plain pointers and no host code, so
// every kernel header can carry one inside its parameter struct.
#pragma once

#include <cstdint>

namespace velloquarin::cuda {

struct PairGraphView {
    const std::int32_t* numbers = nullptr;      // one per atom of the batch
    const std::int64_t* row_offsets = nullptr;  // n_atoms + 1: pairs of atom i at [row_offsets[i], row_offsets[i + 1])
    const std::int32_t* neighbors = nullptr;    // one per pair: global atom index
    const std::int32_t* images = nullptr;       // three per pair: a, b, c
    const double* vectors = nullptr;            // three per pair
    const double* squared_distances = nullptr;  // one per pair
};

}  // namespace velloquarin::cuda
