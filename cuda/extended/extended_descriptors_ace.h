// "ACE", the atomic cluster expansion of a generated basis: the flattened
// basis, the state a backend keeps and the device driver steps. No Python, so the .cu unit
// can include it.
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

// Basis functions one thread keeps A values for: bounds the workspace slice
// of an atom and the kernel's loops.
constexpr std::int64_t kMaxAceBasis = 2048;
// Radial functions R_0..R_255 fit the kernel's per-thread radial scratch.
constexpr std::int32_t kMaxAceRadial = 256;
// Angular orders up to 20, one kernel instance each, which sizes its
// Legendre and harmonic scratch.
constexpr std::int32_t kMaxAceAngular = 20;

// The generated basis payload and the settings, as read.
struct AceBasis {
    std::vector<std::int32_t> species;
    std::vector<std::int32_t> base_species;
    std::vector<std::int32_t> base_radial;    // n_b, counted from 1
    std::vector<std::int32_t> base_angular;   // l_b
    std::vector<std::int32_t> base_magnetic;  // m_b
    std::vector<double> radial_a;
    std::vector<double> radial_b;
    std::vector<double> radial_c;
    std::vector<std::int64_t> center_feature_offsets;  // species + 1
    std::vector<std::int64_t> feature_term_offsets;    // features + 1
    std::vector<std::int64_t> term_channel_offsets;    // terms + 1
    std::vector<std::int32_t> term_channels;
    std::vector<double> term_coefficients;
    std::int32_t max_radial = 0;
    std::int32_t max_angular = 3;
    double a = 1.0;
    double p = 2.0;
    double r0 = 2.5;
    double rcut = 5.0;
    std::int64_t feature_count = 0;  // D

    auto fields() const {
        return std::tie(species, base_species, base_radial, base_angular, base_magnetic, radial_a, radial_b, radial_c,
                        center_feature_offsets, feature_term_offsets, term_channel_offsets, term_channels,
                        term_coefficients, max_radial, max_angular, a, p, r0, rcut, feature_count);
    }
};

// The radial envelope, read from the payload only when there is a row to fill.
struct AceEnvelope {
    std::int32_t p_right = 0;
    std::int32_t p_left = 0;
    double t_right = 0.0;
    double t_left = 0.0;
};

// Throws std::invalid_argument "invalid ACE CUDA basis payload" unless the
// basis is consistent and every table index the kernel follows stays inside
// its array.
void check_ace_basis(const AceBasis& basis);

// The device copies of the basis tables; freed with the holder.
struct AceDeviceTables {
    DeviceAllocation<std::int32_t> species;
    DeviceAllocation<std::int32_t> base_species;
    DeviceAllocation<std::int32_t> base_radial;
    DeviceAllocation<std::int32_t> base_angular;
    DeviceAllocation<std::int32_t> base_magnetic;
    DeviceAllocation<double> radial_a;
    DeviceAllocation<double> radial_b;
    DeviceAllocation<double> radial_c;
    DeviceAllocation<std::int64_t> center_feature_offsets;
    DeviceAllocation<std::int64_t> feature_term_offsets;
    DeviceAllocation<std::int64_t> term_channel_offsets;
    DeviceAllocation<std::int32_t> term_channels;
    DeviceAllocation<double> term_coefficients;
};

struct AceCudaParams {
    PairGraphView graph;
    const std::int32_t* species;
    std::int32_t species_count;
    const std::int32_t* base_species;
    const std::int32_t* base_radial;
    const std::int32_t* base_angular;
    const std::int32_t* magnetic;
    std::int64_t n_base;
    std::int32_t max_radial;
    double a;
    double p;
    double r0;
    double t_left;
    double t_right;
    std::int32_t p_left;
    std::int32_t p_right;
    const double* radial_a;
    const double* radial_b;
    const double* radial_c;
    const std::int64_t* center_feature_offsets;
    const std::int64_t* feature_term_offsets;
    const std::int64_t* term_channel_offsets;
    const std::int32_t* term_channels;
    const double* term_coefficients;
    std::int64_t feature_count;
    std::int64_t n_atoms;
    double* workspace;
    double* out;
};

// What "ACE" builds once per backend: the basis read, its device tables, and
// the kernel's parameters with every field the basis fixes (the graph, the
// envelope, the rows and the buffers are the call's).
struct AceState {
    AceBasis settings;
    AceDeviceTables tables;
    AceCudaParams kernel{};
};

// The dpa graph with cutoff rcut. Runs without the interpreter lock.
void build_ace_graph(CudaContext& context, const DeviceBatch& batch, NeighborGraph& graph, const StructureBatch& host,
                     const AceBasis& basis);

// Uploads the tables of `state.settings` and fills the parameters they fix.
// Runs without the interpreter lock; the basis stays in the state, so the
// copies' host tables outlive them.
void build_ace_state(CudaContext& context, AceState& state);

// Output and workspace of the call, the output cleared when there are rows.
// Runs without the interpreter lock.
void prepare_ace_buffers(CudaContext& context, const StructureBatch& host, const AceBasis& basis);

// One launch of the kernel over every atom; only when the batch has atoms.
void launch_ace(CudaContext& context, const DeviceBatch& batch, const NeighborGraph& graph, const StructureBatch& host,
                const AceState& state, const AceEnvelope& envelope);

// D * n_atoms, checked for overflow.
std::int64_t ace_value_count(const StructureBatch& host, const AceBasis& basis);

}  // namespace velloquarin::cuda
