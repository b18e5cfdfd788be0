// The parameter structs of the local-descriptor kernels. Plain pointers and
// numbers without device code, so that the state a backend keeps can hold
// them filled with what its settings fix.
#pragma once

#include <cstdint>

#include "cuda/graph/pair_graph_view.h"

namespace velloquarin::cuda {

struct ComputeEdgeBasisParams {
    PairGraphView graph;
    const std::int32_t* species;
    std::int32_t species_count;
    double cutoff;
    double density_width;
    std::int32_t radial_count;
    std::uint64_t edge_count;
    double* rows;
    std::int32_t* edge_species;
    const double* radial_constants;
    const double* gamma_ratios;
    const double* log_betas;
    const double* orthonormalization;
    const double* powers;
    const double* series_reciprocals;
    const double* asymptotic_factors;
};

struct ComputeCoefficientsParams {
    const std::int64_t* row_offsets;
    const std::int32_t* edge_species;
    std::int32_t radial_count;
    std::int32_t effective_max_angular;
    std::int32_t coefficients_per_atom;
    std::int32_t row_width;
    std::uint64_t coefficient_count;
    double* coefficients;
    const double* edge_rows;
};

struct AssembleFeaturesParams {
    const std::int32_t* numbers;
    const std::int32_t* species;
    std::int32_t species_count;
    std::int32_t radial_count;
    std::int32_t max_angular;
    std::int32_t effective_max_angular;
    std::int32_t kind;
    std::int32_t coefficients_per_atom;
    std::int32_t feature_count;
    std::int32_t block_width;
    std::uint64_t value_count;
    const double* coefficients;
    double* output;
};

}  // namespace velloquarin::cuda
