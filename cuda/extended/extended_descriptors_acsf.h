// "ACSF", atom-centred symmetry functions: its settings, the row width, the
// state a backend keeps and the device driver. No Python, so the .cu unit can include it.
#pragma once

#include <cstdint>
#include <vector>

#include "cuda/core/batch.h"
#include "cuda/core/context.h"
#include "cuda/core/device_allocation.h"
#include "cuda/core/structure_batch.h"
#include "cuda/graph/neighbor_graph.h"
#include "cuda/graph/pair_graph_view.h"

namespace velloquarin::cuda {

struct AcsfSettings {
    std::vector<std::int32_t> species;
    double cutoff = 6.0;
    std::vector<double> g2;  // (eta, Rs) per set
    std::vector<double> g3;  // kappa per set
    std::vector<double> g4;  // (eta, zeta, lambda) per set
    std::vector<double> g5;  // (eta, zeta, lambda) per set
};

// F = S (1 + N2 + N3) + (N4 + N5) S (S + 1) / 2. Throws CudaOutOfMemory when a
// count does not fit the kernel's index types.
std::int64_t acsf_feature_count(const AcsfSettings& settings);

struct AcsfParams {
    PairGraphView graph;
    const std::int32_t* species;
    std::int32_t species_count;
    double cutoff;
    const double* g2;
    std::int32_t g2_count;
    const double* g3;
    std::int32_t g3_count;
    const double* g4;
    std::int32_t g4_count;
    const double* g5;
    std::int32_t g5_count;
    std::int64_t n_atoms;
    double* out;
};

// What "ACSF" builds once per backend: the settings read, the species and
// parameter sets uploaded from them, and the kernel's parameters with every
// field the settings fix (the graph, the atoms and the output are the call's).
struct AcsfState {
    AcsfSettings settings;
    DeviceAllocation<std::int32_t> species;
    DeviceAllocation<double> g2;
    DeviceAllocation<double> g3;
    DeviceAllocation<double> g4;
    DeviceAllocation<double> g5;
    AcsfParams params{};
};

// The dpa graph and the cleared n_atoms x F output. Runs without the
// interpreter lock.
void prepare_acsf_call(CudaContext& context, const DeviceBatch& batch, NeighborGraph& graph, const StructureBatch& host,
                       const AcsfSettings& settings);

// Uploads the species and sets of `state.settings` and fills the parameters
// they fix. Runs without the interpreter lock; the settings stay in the
// state, so the copies' host tables outlive them.
void build_acsf_state(CudaContext& context, AcsfState& state);

// The n_atoms x F rows, row-major in batch order: one launch, download. Runs
// without the interpreter lock.
HostValues compute_acsf_values(CudaContext& context, const DeviceBatch& batch, const NeighborGraph& graph,
                               const StructureBatch& host, const AcsfState& state);

}  // namespace velloquarin::cuda
