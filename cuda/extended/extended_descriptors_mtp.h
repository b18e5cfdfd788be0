// "MTP" with a trained potential's evaluator tables: the MLIP-2 and MLIP-4
// payloads as read from "_cuda_payload", their checks, the states a backend
// keeps and their device drivers. No Python, so the .cu unit can include it.
#pragma once

#include <cstdint>
#include <tuple>
#include <vector>

#include "cuda/core/batch.h"
#include "cuda/core/context.h"
#include "cuda/core/device_allocation.h"
#include "cuda/core/structure_batch.h"
#include "cuda/graph/neighbor_graph.h"
#include "cuda/graph/pair_graph_view.h"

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

    auto fields() const {
        return std::tie(species, radial_coefficients, alpha_index_basic, alpha_index_times, alpha_moment_mapping,
                        species_count, radial_basis_size, radial_funcs_count, alpha_moments_count, radial_min_dist,
                        radial_max_dist, scaling, repulsive, feature_count);
    }
};

// "invalid MLIP-2 MTP CUDA evaluator payload" for a payload the kernel cannot
// evaluate within its tables and scratch.
void check_mlip2_payload(const Mlip2Payload& payload);

struct Mtp2CudaParams {
    PairGraphView graph;
    const std::int32_t* species;
    std::int32_t species_count;
    std::int32_t basis_size;
    std::int32_t radial_funcs_count;
    std::int32_t moments_count;
    double r_min;
    double r_max;
    double scaling;
    bool repulsive;
    const double* coefficients;
    const std::int32_t* basic;
    std::int64_t basic_count;
    const std::int32_t* times;
    std::int64_t times_count;
    const std::int32_t* mapping;
    std::int64_t feature_count;
    std::int64_t n_atoms;
    double* workspace;
    double* out;
};

struct Mlip2DeviceTables {
    DeviceAllocation<std::int32_t> species;
    DeviceAllocation<double> coefficients;
    DeviceAllocation<std::int32_t> basic;
    DeviceAllocation<std::int32_t> times;
    DeviceAllocation<std::int32_t> mapping;
};

// What the MLIP-2 evaluator builds once per backend: the payload read, its
// device tables and the kernel's parameters with every field the payload
// fixes (the graph, the rows and the buffers are the call's).
struct Mlip2State {
    Mlip2Payload settings;
    Mlip2DeviceTables tables;
    Mtp2CudaParams kernel{};
};

// Uploads the tables of `state.settings` and fills the parameters they fix.
// Runs without the interpreter lock.
void build_mlip2_state(CudaContext& context, Mlip2State& state);

// The n_atoms x D rows in batch order over the graph of this call. Runs
// without the interpreter lock.
HostValues compute_mlip2_values(CudaContext& context, const DeviceBatch& batch, const NeighborGraph& graph,
                                const StructureBatch& host, const Mlip2State& state);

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

    auto fields() const {
        return std::tie(species, model_species_count, model_parameters, radial_recursive, radial_vdw_params, moments,
                        eval_kinds, eval_linear_ids, eval_linear_coefficients, eval_product_offsets, eval_product_left,
                        eval_product_right, eval_product_coefficients, scalar_output_ids, feature_count, radial_kind,
                        radial_basis_size, radial_funcs_count, radial_min_dist, radial_max_dist, radial_scaling,
                        radial_zeroth, radial_exp_ratio, radial_maxdist_sq, radial_maxdist_sq_minus_eps);
    }
};

// The payload checks in their order, each with its own message.
void check_mlip4_payload(const Mlip4Payload& payload);

struct Mtp4CudaParams {
    PairGraphView graph;
    const std::int32_t* species;
    std::int32_t species_count;
    std::int32_t radial_kind;
    std::int32_t basis_size;
    std::int32_t radial_funcs_count;
    double r_min;
    double r_max;
    double maxdist_sq;
    double maxdist_sq_minus_eps;
    double exp_ratio;
    double zeroth;
    const double* recurrence;
    const double* damped;
    const double* parameters;
    double radial_scaling;
    const std::int32_t* moment_rows;
    std::int64_t moment_count;
    const std::int32_t* kinds;
    const std::int32_t* linear_ids;
    const double* linear_coefficients;
    std::int64_t slot_count;
    const std::int64_t* product_offsets;
    const std::int32_t* product_left;
    const std::int32_t* product_right;
    const double* product_coefficients;
    const std::int32_t* output_ids;
    std::int64_t feature_count;
    std::int64_t n_atoms;
    double* workspace;
    double* out;
};

struct Mlip4DeviceTables {
    DeviceAllocation<std::int32_t> species;
    DeviceAllocation<double> parameters;
    DeviceAllocation<double> recurrence;
    DeviceAllocation<double> damped;
    DeviceAllocation<std::int32_t> moments;
    DeviceAllocation<std::int32_t> kinds;
    DeviceAllocation<std::int32_t> linear_ids;
    DeviceAllocation<double> linear_coefficients;
    DeviceAllocation<std::int64_t> product_offsets;
    DeviceAllocation<std::int32_t> product_left;
    DeviceAllocation<std::int32_t> product_right;
    DeviceAllocation<double> product_coefficients;
    DeviceAllocation<std::int32_t> output_ids;
};

// What the MLIP-4 evaluator builds once per backend, as for MLIP-2.
struct Mlip4State {
    Mlip4Payload settings;
    Mlip4DeviceTables tables;
    Mtp4CudaParams kernel{};
};

// Uploads the tables of `state.settings` and fills the parameters they fix.
// Runs without the interpreter lock.
void build_mlip4_state(CudaContext& context, Mlip4State& state);

// The n_atoms x D rows in batch order over the graph of this call. Runs
// without the interpreter lock.
HostValues compute_mlip4_values(CudaContext& context, const DeviceBatch& batch, const NeighborGraph& graph,
                                const StructureBatch& host, const Mlip4State& state);

// The dpa graph of both evaluators, up to `cutoff`. Runs without the
// interpreter lock.
void build_mtp_graph(NeighborGraph& graph, CudaContext& context, const DeviceBatch& batch, const StructureBatch& host,
                     double cutoff);

}  // namespace velloquarin::cuda
