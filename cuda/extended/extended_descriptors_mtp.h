// "MTP" with a trained potential's evaluator tables: the MLIP-2 and MLIP-4
// payloads as read from "_cuda_payload", their checks and their device
// drivers. No Python, so the .cu unit can include it.
#pragma once

#include <cstdint>
#include <vector>

#include "cuda/core/batch.h"
#include "cuda/core/context.h"
#include "cuda/core/structure_batch.h"
#include "cuda/graph/neighbor_graph.h"

namespace velloquarin::cuda {

struct Mlip2Payload {
    std::vector<std::int32_t> species;               // the configuration's, in species-index order
    std::vector<double> radial_coefficients;         // ((t S + s) F_r + f) B + k
    std::vector<std::int32_t> alpha_index_basic;     // (mu, a, beta, gamma) per basic moment
    std::vector<std::int32_t> alpha_index_times;     // (i1, i2, m, k) per product
    std::vector<std::int32_t> alpha_moment_mapping;  // moment of each basis function after the constant
    std::int32_t species_count = 0;
    std::int32_t radial_basis_size = 0;
    std::int32_t radial_funcs_count = 0;
    std::int32_t alpha_moments_count = 0;
    double radial_min_dist = 0.0;
    double radial_max_dist = 0.0;
    double scaling = 1.0;
    bool repulsive = false;  // "RBChebyshev_repuls": distances below r_min count as r_min
    std::int64_t feature_count = 0;
};

// "invalid MLIP-2 MTP CUDA evaluator payload" for a payload the kernel cannot
// evaluate within its tables and scratch.
void check_mlip2_payload(const Mlip2Payload& payload);

// The n_atoms x D rows in batch order. Runs without the interpreter lock.
std::vector<double> compute_mlip2_values(CudaContext& context, const DeviceBatch& batch, NeighborGraph& graph,
                                         const StructureBatch& host, const Mlip2Payload& payload);

struct Mlip4Payload {
    std::vector<std::int32_t> species;
    std::int64_t model_species_count = 0;
    std::vector<double> model_parameters;   // ((t n + s) F_r + f) B + k
    std::vector<double> radial_recursive;   // recurrence triples
    std::vector<double> radial_vdw_params;  // scale, offset, one radius per species
    std::vector<std::int32_t> moments;      // (mu, a, beta, c) per moment slot
    std::vector<std::int32_t> eval_kinds;   // 0 moment, 1 linear, else product
    std::vector<std::int32_t> eval_linear_ids;
    std::vector<double> eval_linear_coefficients;
    std::vector<std::int64_t> eval_product_offsets;
    std::vector<std::int32_t> eval_product_left;
    std::vector<std::int32_t> eval_product_right;
    std::vector<double> eval_product_coefficients;
    std::vector<std::int32_t> scalar_output_ids;
    std::int64_t feature_count = 0;
    std::int32_t radial_kind = 0;
    std::int32_t radial_basis_size = 0;
    std::int32_t radial_funcs_count = 0;
    double radial_min_dist = 0.0;
    double radial_max_dist = 0.0;
    double radial_scaling = 1.0;
    double radial_zeroth = 0.0;
    double radial_exp_ratio = 0.0;
    double radial_maxdist_sq = 0.0;
    double radial_maxdist_sq_minus_eps = 0.0;
};

// The payload checks in their order, each with its own message.
void check_mlip4_payload(const Mlip4Payload& payload);

// The n_atoms x D rows in batch order. Runs without the interpreter lock.
std::vector<double> compute_mlip4_values(CudaContext& context, const DeviceBatch& batch, NeighborGraph& graph,
                                         const StructureBatch& host, const Mlip4Payload& payload);

}  // namespace velloquarin::cuda
