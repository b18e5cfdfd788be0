// "ACE", the atomic cluster expansion of a generated basis: the flattened
// basis of one call and the device driver steps. No Python, so the .cu unit
// can include it.
#pragma once

#include <cstdint>
#include <vector>

#include "cuda/core/batch.h"
#include "cuda/core/context.h"
#include "cuda/core/device_allocation.h"
#include "cuda/core/structure_batch.h"
#include "cuda/graph/neighbor_graph.h"

namespace velloquarin::cuda {

// Basis functions one thread keeps A values for: bounds the workspace slice
// of an atom and the kernel's loops.
constexpr std::int64_t kMaxAceBasis = 2048;
// Radial functions R_0..R_255 fit the kernel's per-thread radial scratch.
constexpr std::int32_t kMaxAceRadial = 256;
// Angular orders up to 20, one kernel instance each, which sizes its
// Legendre and harmonic scratch.
constexpr std::int32_t kMaxAceAngular = 20;

// The generated basis payload and the settings of one call, as read.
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

// The call's device copies of the basis tables; freed on every exit.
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

// The dpa graph with cutoff rcut, the table uploads, the output and workspace
// sizes and, when there are rows, the cleared output. `basis` must outlive the
// stream's copies (the download synchronizes). Runs without the interpreter lock.
void prepare_ace(CudaContext& context, const DeviceBatch& batch, NeighborGraph& graph, const StructureBatch& host,
                 const AceBasis& basis, AceDeviceTables& tables);

// One launch of the kernel over every atom; only when the batch has atoms.
void launch_ace(CudaContext& context, const DeviceBatch& batch, const NeighborGraph& graph, const StructureBatch& host,
                const AceBasis& basis, const AceEnvelope& envelope, const AceDeviceTables& tables);

// D * n_atoms, checked for overflow.
std::int64_t ace_value_count(const StructureBatch& host, const AceBasis& basis);

}  // namespace velloquarin::cuda
